# Step: the signed self-update, uploaded and installed through the
# interface; the installer runs in a transient unit of its own.

at_update_level() { [ "$(health_level)" = "$UPDATE_LEVEL" ]; }
health_level() { cexec "$C" curl -sk --max-time 5 "$PANEL_URL/api/health" | json_member level 2>/dev/null; }

step_selfupdate() {
  step "signed self-update"
  C=server
  put_file "$C" "$UPDATE_ZIP" /root/update.zip
  agent_pid=$(main_pid kovra-agent)
  web_pid=$(main_pid kovra)
  counted=$(restarts)
  out=$(cexec "$C" curl -sk --max-time 120 -b /root/.check-cookies -H 'X-Requested-With: panel' \
    -F "file=@/root/update.zip;filename=$(basename "$UPDATE_ZIP")" -w '\n%{http_code}' "$PANEL_URL/api/updates/upload")
  echo "upload -> $out" >>"$LOG"
  case "$out" in
    *"
200") pass "package uploaded and its signature accepted" ;;
    *)
      fail "upload of the signed package answered: $(printf '%s' "$out" | tr '\n' ' ' | head -c 300)"
      return 1
      ;;
  esac
  if ! api_ok POST /api/updates/install "{\"file\":\"$(basename "$UPDATE_ZIP")\"}"; then
    fail "installing the update answered $(said)"
    return 1
  fi
  wait_until 180 at_update_level
  level=$(health_level)
  if [ "$level" = "$UPDATE_LEVEL" ]; then
    pass "the panel answers with level $UPDATE_LEVEL"
  else
    fail "after the update the panel answers level '$level'; update.log: $(cexec "$C" tail -n 4 /var/log/kovra/update.log | tr '\n' ' ')"
  fi
  if cexec "$C" grep -q "(Stand $UPDATE_LEVEL) läuft" /var/log/kovra/update.log; then
    pass "the installer's log ends with the new level running"
  else
    fail "update.log: $(cexec "$C" tail -n 4 /var/log/kovra/update.log | tr '\n' ' ')"
  fi
  unit=$(cexec "$C" journalctl -q --no-pager -o cat _PID=1 | grep -o 'kovra-update-[0-9]*\.service' | tail -n 1)
  if [ -n "$unit" ]; then pass "the installer ran as the transient unit $unit"; else fail "no transient unit kovra-update-* in systemd's journal"; fi
  if units_came_back "$agent_pid" "$web_pid" "$counted"; then
    pass "both units run the updated program: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra)"
  else
    fail "units after the self-update: kovra-agent $(unit_state kovra-agent), kovra $(unit_state kovra)"
  fi
  login || fail "$LOGIN_ERROR"
  day_works "after the self-update"
}
