# Step: apt-get remove masks both units, a reinstall unmasks them, and
# apt-get purge leaves the servers the panel configured able to start.

masked() { [ "$(cexec "$C" readlink "/etc/systemd/system/$1")" = /dev/null ]; }
panel_processes() { cexec "$C" sh -c 'for p in /proc/[0-9]*; do readlink $p/exe; done 2>/dev/null | grep -c "kovra"'; }

step_remove() {
  step "remove, reinstall, purge"
  C=server
  if cexec "$C" env DEBIAN_FRONTEND=noninteractive apt-get remove -y kovra >"$RUN/remove.out" 2>&1; then
    pass "apt-get remove kovra succeeded"
  else
    fail "apt-get remove kovra failed: $(tail -n 3 "$RUN/remove.out" | tr '\n' ' ')"
  fi
  if masked kovra.service && masked kovra-agent.service; then
    pass "both units are masked"
  else
    fail "after the removal: kovra.service -> '$(cexec "$C" readlink /etc/systemd/system/kovra.service)', kovra-agent.service -> '$(cexec "$C" readlink /etc/systemd/system/kovra-agent.service)'"
  fi
  n=$(panel_processes)
  if [ "$n" = 0 ]; then pass "no process of the panel runs"; else fail "$n processes still run the panel's program"; fi
  if cexec "$C" test -s /var/lib/kovra/store.json; then pass "the store stays"; else fail "the removal took the store"; fi

  if install_deb "$CURRENT_DEB" "$RUN/reinstall.out"; then pass "the package installs again"; else fail "reinstalling failed: $(tail -n 3 "$RUN/reinstall.out" | tr '\n' ' ')"; fi
  if ! masked kovra.service && ! masked kovra-agent.service &&
    cexec "$C" systemctl is-enabled --quiet kovra.service && cexec "$C" systemctl is-enabled --quiet kovra-agent.service; then
    pass "the reinstall unmasked and enabled both units"
  else
    fail "after the reinstall: kovra $(cexec "$C" systemctl is-enabled kovra.service), kovra-agent $(cexec "$C" systemctl is-enabled kovra-agent.service)"
  fi
  if wait_until 60 units_running && wait_until 60 panel_answers; then
    pass "both units run again: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra)"
  else
    fail "units after the reinstall: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra)"
  fi
  login || fail "$LOGIN_ERROR"
  inventory_kept after-reboot reinstall "remove and reinstall"

  if cexec "$C" env DEBIAN_FRONTEND=noninteractive apt-get purge -y kovra >"$RUN/purge.out" 2>&1; then
    pass "apt-get purge kovra succeeded"
  else
    fail "apt-get purge kovra failed: $(tail -n 3 "$RUN/purge.out" | tr '\n' ' ')"
  fi
  for u in nginx dovecot vsftpd postfix php8.2-fpm; do
    if cexec "$C" systemctl restart "$u" >>"$LOG" 2>&1 && cexec "$C" systemctl is-active --quiet "$u"; then
      pass "$u restarts after the purge"
    else
      fail "$u does not start after the purge: $(cexec "$C" journalctl -q --no-pager -o cat -n 3 -u "$u" | tr '\n' ' ')"
    fi
  done
  if [ "$(site_php)" = php-42 ]; then pass "the site still answers after the purge"; else fail "after the purge the site answers '$(site_php | head -c 100)'"; fi
  if cexec "$C" getent passwd kovra >/dev/null; then fail "the purge left the account kovra"; else pass "the purge removed the account kovra"; fi
}
