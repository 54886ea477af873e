# The panel's HTTPS interface as an administrator's browser uses it, from
# inside the container (curl there, on the container's loopback), and what
# systemd says of its two units.

PANEL_URL=https://127.0.0.1:8443

# api METHOD PATH [BODY] : sets API_STATUS and API_BODY.
api() {
  out=$(cexec "$C" curl -sSk --max-time 60 -b /root/.check-cookies -c /root/.check-cookies \
    -H 'X-Requested-With: panel' -H 'Content-Type: application/json' -X "$1" \
    ${3:+--data-binary "$3"} -w '\n%{http_code}' "$PANEL_URL$2" 2>&1)
  API_STATUS=${out##*
}
  API_BODY=${out%
*}
  printf '%s %s -> %s %s\n' "$1" "$2" "$API_STATUS" "$(printf '%s' "$API_BODY" | head -c 400)" >>"$LOG"
}

# api_ok METHOD PATH [BODY] : true for a 2xx answer.
api_ok() {
  api "$@"
  case "$API_STATUS" in 2??) return 0 ;; *) return 1 ;; esac
}

# What the last answer said, for a failure line.
said() { printf '%s %s' "$API_STATUS" "$(printf '%s' "$API_BODY" | tr '\n' ' ' | head -c 300)"; }

# job_end REPLY-BODY : waits for the agent job named in the reply; sets
# JOB_STATUS and JOB_LOG.
job_end() {
  id=$(printf '%s' "$1" | json_member job 2>/dev/null)
  JOB_STATUS=no-job
  JOB_LOG=$1
  [ -n "$id" ] && [ "$id" != None ] || return 1
  limit=$(($(date +%s) + ${2:-600}))
  while :; do
    api GET "/api/jobs/$id"
    JOB_STATUS=$(printf '%s' "$API_BODY" | json_member status 2>/dev/null)
    JOB_LOG=$(printf '%s' "$API_BODY" | json_member log 2>/dev/null | tail -n 5 | tr '\n' ' ')
    case "$JOB_STATUS" in
      done) return 0 ;;
      failed) return 1 ;;
    esac
    [ "$(date +%s)" -lt "$limit" ] || { JOB_STATUS="still $JOB_STATUS"; return 1; }
    sleep 1
  done
}

# login : a new administrator password from the command line, then the
# browser's login with it.
login() {
  pw=$(cexec "$C" kovra admin passwd admin 2>&1 | sed -n 's/^Passwort: //p')
  [ -n "$pw" ] || { LOGIN_ERROR="kovra admin passwd admin printed no password"; return 1; }
  cexec "$C" rm -f /root/.check-cookies
  # The command stops the web service for the store's sake and starts it again.
  wait_until 60 panel_answers
  api POST /api/login "{\"user\":\"admin\",\"password\":\"$pw\"}"
  [ "$API_STATUS" = 200 ] || { LOGIN_ERROR="login answered $(said)"; return 1; }
}

panel_answers() { cexec "$C" curl -sfk --max-time 5 "$PANEL_URL/api/health" >/dev/null; }

# unit_state UNIT : "ActiveState/SubState NRestarts=N MainPID=P"
unit_state() {
  cexec "$C" systemctl show -p ActiveState,SubState,NRestarts,MainPID "$1" |
    awk -F= '{v[$1]=$2} END {printf "%s/%s NRestarts=%s MainPID=%s", v["ActiveState"], v["SubState"], v["NRestarts"], v["MainPID"]}'
}

units_running() {
  for u in kovra-agent kovra; do
    case "$(unit_state $u)" in active/running*) ;; *) return 1 ;; esac
  done
}

main_pid() { cexec "$C" systemctl show -p MainPID --value "$1"; }

# The program a unit's main process runs: its path (" (deleted)" when the
# file was replaced under it) and whether it is the file now at that path.
runs_installed_program() {
  pid=$(main_pid "$1")
  [ -n "$pid" ] && [ "$pid" != 0 ] || return 1
  exe=$(cexec "$C" readlink "/proc/$pid/exe")
  [ "$exe" = /opt/kovra/bin/kovra ]
}
