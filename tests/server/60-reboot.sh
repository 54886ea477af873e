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
  # The web process starts after the agent (After=).
  agent_up=$(cexec "$C" systemctl show -p ActiveEnterTimestampMonotonic --value kovra-agent)
  web_start=$(cexec "$C" systemctl show -p ExecMainStartTimestampMonotonic --value kovra)
  if [ "${agent_up:-0}" -gt 0 ] && [ "${web_start:-0}" -ge "$agent_up" ]; then
    pass "the web process started after the agent"
  else
    fail "start order: agent active at $agent_up us, web process started at $web_start us"
  fi
  # The day's servers came up too.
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
