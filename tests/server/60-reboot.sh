# Step: a reboot (power-off and a new boot of the same root) brings
# everything back in order.

step_reboot() {
  step "reboot"
  C=server
  inventory >"$RUN/inventory-before-reboot"
  if poweroff server; then pass "powered off cleanly"; else fail "the container did not power off within 120 s"; fi
  boot_checked server "boot after the power-off"
  if wait_until 90 units_running; then
    pass "both units run after the boot: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra)"
  else
    fail "units after the boot: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra)"
  fi
  # The web process waits for the agent (After=), and the agent for nothing
  # the day's servers need: all of them came up too.
  down=""
  for u in nginx php8.2-fpm mariadb cron postfix dovecot rspamd redis-server vsftpd ssh; do
    cexec "$C" systemctl is-active --quiet "$u" || down="$down $u"
  done
  if [ -z "$down" ]; then pass "the day's servers run again"; else fail "not running after the boot:$down"; fi
  wait_until 60 panel_answers
  level=$(health_level)
  if [ "$level" = "$UPDATE_LEVEL" ]; then pass "the panel answers with level $level"; else fail "after the boot the panel answers level '$level'"; fi
  login || fail "$LOGIN_ERROR"
  inventory_kept before-reboot after-reboot "the reboot"
  day_works "after the reboot"
}
