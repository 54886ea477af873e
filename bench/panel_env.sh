# Sourced by the benchmark scripts: a panel in test mode (`kovra agent` and
# `kovra serve` with PANEL_DRYRUN=1) on throw-away directories and a free
# loopback port, one administrator, and helpers to log in and to stop it.
#   panel_start KOVRA DIR   sets PANEL_* for both, PORT, AGENT_PID, WEB_PID;
#                           waits PANEL_START_WAIT tenths of a second (100)
#                           for the web process to answer
#   panel_login             prints the session token of a fresh login
#   panel_stop              ends both (by their process ids)

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

panel_start() {
  PANEL_BIN=$1
  mkdir -p "$2/etc" "$2/run" "$2/log" "$2/data"
  export PANEL_ETC="$2/etc" PANEL_RUN="$2/run" PANEL_LOG="$2/log" PANEL_DATA="$2/data" PANEL_DRYRUN=1
  PORT=$(free_port)
  export PANEL_LISTEN="127.0.0.1:$PORT"
  "$PANEL_BIN" admin passwd admin bench-passwort-1 >/dev/null
  "$PANEL_BIN" agent 2>"$2/agent.log" &
  AGENT_PID=$!
  "$PANEL_BIN" serve 2>"$2/serve.log" &
  WEB_PID=$!
  i=0
  until curl -ks -o /dev/null "https://127.0.0.1:$PORT/api/health"; do
    i=$((i + 1))
    if [ $i -gt "${PANEL_START_WAIT:-100}" ]; then
      echo "Panel startet nicht:" >&2
      cat "$2/serve.log" >&2
      return 1
    fi
    sleep 0.1
  done
}

panel_login() {
  curl -ks -D - -o /dev/null -H 'X-Requested-With: panel' \
    -d '{"user":"admin","password":"bench-passwort-1"}' "https://127.0.0.1:$PORT/api/login" |
    sed -n 's/^[Ss]et-[Cc]ookie: kovra_session=\([0-9a-f]*\);.*/\1/p'
}

# Safe under set -e: a process ended by the signal makes wait fail.
stop_pid() {
  if [ -n "${1:-}" ]; then
    kill "$1" 2>/dev/null || true
    wait "$1" 2>/dev/null || true
  fi
}

panel_stop() {
  stop_pid "${WEB_PID:-}"
  stop_pid "${AGENT_PID:-}"
  WEB_PID=""
  AGENT_PID=""
}
