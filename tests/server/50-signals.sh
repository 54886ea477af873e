# Step: the panel against signals from outside systemd.
# - A SIGTERM to a unit's main process from a shell (not through systemd)
#   must not leave the panel down.
# - Removing the package on the host must not touch the panel of a
#   container on that host. The host here is a copy of the base root with
#   the current package installed (no systemd runs there), in the PID
#   namespace above the container's, where /proc shows the container's
#   processes as a host's does, and in a network namespace of its own; its
#   apt-get remove runs with the server container up.

# restarted_after UNIT OLD-PID
restarted_after() {
  case "$(unit_state "$1")" in active/running*) ;; *) return 1 ;; esac
  p=$(main_pid "$1")
  [ -n "$p" ] && [ "$p" != 0 ] && [ "$p" != "$2" ]
}

panel_changed() { [ "$(unit_state kovra-agent)" != "$1" ] || [ "$(unit_state kovra)" != "$2" ]; }

bring_back() {
  cexec "$C" systemctl reset-failed kovra-agent kovra >/dev/null 2>&1
  cexec "$C" systemctl start kovra-agent kovra >/dev/null 2>&1
  wait_until 60 units_running && wait_until 60 panel_answers
}

step_sigterm() {
  step "SIGTERM from outside systemd"
  C=server
  for u in kovra kovra-agent; do
    old=$(main_pid "$u")
    # kill 0 would signal the check's own process group.
    case "$old" in
      "" | 0 | *[!0-9]*)
        fail "$u is not running before the SIGTERM: $(unit_state "$u")"
        bring_back || fail "$u could not be started again"
        old=$(main_pid "$u")
        case "$old" in "" | 0 | *[!0-9]*) continue ;; esac
        ;;
    esac
    cexec "$C" kill -TERM "$old"
    # RestartSec is 5 s; a unit that comes back does so well within 30.
    if wait_until 30 restarted_after "$u" "$old"; then
      pass "$u came back after a SIGTERM to its main process: $(unit_state "$u")"
    else
      rule=$(cexec "$C" systemctl show -p Restart --value "$u")
      result=$(cexec "$C" systemctl show -p Result --value "$u")
      fail "$u stays down after a SIGTERM from outside systemd: $(unit_state "$u") (Restart=$rule, Result=$result: the signal counted as a clean exit)"
      bring_back || fail "$u could not be started again"
    fi
  done
}

# host_run COMMAND... : runs COMMAND in the host copy, chrooted, in the PID
# namespace of the check that holds the server container.
host_run() {
  ns=$(nspawn_pid server)
  h=$RUN/host
  nsenter -t "$ns" -p -m -- unshare --mount --net --propagation private -- sh -c '
    set -e
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/root"
    mount -t proc proc "$2/root/proc"
    mount --rbind /dev "$2/root/dev"
    mount -t tmpfs tmpfs "$2/root/run"
    root=$2/root
    shift 2
    exec chroot "$root" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
  ' sh "$BASE_ROOT" "$h" "$@"
}

step_host_remove() {
  step "package removed on the host"
  C=server
  h=$RUN/host
  rm -rf --one-file-system "$h"
  mkdir -p "$h/upper/root" "$h/work" "$h/root"
  cp "$CURRENT_DEB" "$h/upper/root/"
  if ! host_run sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y /root/kovra_*_amd64.deb' >"$RUN/host-install.out" 2>&1; then
    fail "the host copy could not install the package: $(tail -n 3 "$RUN/host-install.out" | tr '\n' ' ')"
    return 1
  fi
  agent_before=$(unit_state kovra-agent)
  web_before=$(unit_state kovra)
  since=$(cexec "$C" date '+%Y-%m-%d %H:%M:%S')
  host_run sh -c 'DEBIAN_FRONTEND=noninteractive apt-get remove -y kovra' >"$RUN/host-remove.out" 2>&1 ||
    fail "apt-get remove kovra failed on the host: $(tail -n 3 "$RUN/host-remove.out" | tr '\n' ' ')"
  # A signalled unit shows it at once, one that comes back within its
  # RestartSec: the window is longer than both.
  wait_until 10 panel_changed "$agent_before" "$web_before"
  agent_after=$(unit_state kovra-agent)
  web_after=$(unit_state kovra)
  # What systemd itself said of the two units since (the panel's own lines
  # do not count).
  signalled=$(cexec "$C" journalctl -q --no-pager -o cat --since "$since" _PID=1 | grep -E 'kovra(-agent)?\.service' |
    tr '\n' ' ' | head -c 300)
  if [ "$agent_after" = "$agent_before" ] && [ "$web_after" = "$web_before" ] && [ -z "$signalled" ]; then
    pass "the container's panel was not touched: kovra-agent $agent_after, kovra $web_after"
  else
    fail "removing the package on the host reached the container's panel: kovra-agent $agent_before -> $agent_after, kovra $web_before -> $web_after; journal: $signalled"
    bring_back || fail "the container's panel could not be started again"
  fi
  rm -rf --one-file-system "$h"
}
