# Containers of the check: a root made of the cached Debian root (read
# only) with an upper folder of its own, laid together by overlayfs, and
# booted with systemd as PID 1 by the container root's own systemd-nspawn,
# run through that root's own loader and libraries, so that this machine
# needs no systemd-container of its own.
#
# Each container runs inside a PID and mount namespace of the check's own
# (unshare --pid --mount --kill-child): the overlay mount lives only there,
# everything ends with its first process, and a program that looks through
# /proc from that namespace sees the containers' processes but none of this
# machine's.

# state of each container NAME: $RUN/NAME/{upper,work,root}, NAME.pid (the
# namespace's first process, seen from here), NAME.console

container_dir() { echo "$RUN/$1"; }

# new_container NAME : empty upper folder (a fresh server).
new_container() {
  d=$(container_dir "$1")
  rm -rf --one-file-system "$d"
  mkdir -p "$d/upper" "$d/work" "$d/root"
}

# The machine-side PID of a process's child that is in another PID namespace.
child_in_other_ns() {
  parent=$1
  for c in $(children "$parent"); do
    if [ "$(readlink /proc/"$c"/ns/pid)" != "$(readlink /proc/"$parent"/ns/pid)" ]; then
      echo "$c"
      return 0
    fi
  done
  return 1
}

# The namespace's first process (shell), nspawn below it, the container's
# PID 1 below nspawn.
children() { cat /proc/"$1"/task/*/children 2>/dev/null | tr -s ' ' '\n' | grep -v '^$'; }
nspawn_pid() { children "$(cat "$(container_dir "$1")/ns.pid")" | head -n 1; }
leader() {
  n=$(nspawn_pid "$1") || return 1
  [ -n "$n" ] || return 1
  child_in_other_ns "$n"
}

# boot NAME : starts the container and waits until systemd says how the
# boot went; prints that state (running, degraded, …).
boot() {
  d=$(container_dir "$1")
  base=$BASE_ROOT
  ld=$base/usr/lib64/ld-linux-x86-64.so.2
  libs=$base/usr/lib/x86_64-linux-gnu:$base/usr/lib/x86_64-linux-gnu/systemd
  # The overlay is mounted inside the namespace, then nspawn replaces the
  # shell. The machine is named after the container; every container has
  # the same host name, which the mail server's settings and /etc/hosts
  # name.
  unshare --pid --mount --fork --mount-proc --kill-child -- sh -c '
    mount -t overlay overlay -o "lowerdir=$1,upperdir=$2/upper,workdir=$2/work" "$2/root" || exit 1
    exec "$3" --library-path "$4" "$1/usr/bin/systemd-nspawn" -q -D "$2/root" -M "$5" --hostname=server-check -b \
      --private-network --register=no --keep-unit --console=read-only
  ' sh "$base" "$d" "$ld" "$libs" "$1" </dev/null >>"$d/console" 2>&1 &
  echo $! >"$d/ns.pid"
  if ! wait_until 60 leader "$1"; then
    echo "no-leader"
    return 1
  fi
  # systemd's bus answers only once PID 1 has set itself up.
  wait_until 60 manager_answers "$1"
  state=$(cexec "$1" timeout 300 systemctl is-system-running --wait 2>/dev/null)
  echo "${state:-unknown}"
}

manager_answers() {
  case "$(cexec "$1" systemctl is-system-running 2>/dev/null)" in
    initializing | starting | running | degraded | maintenance) return 0 ;;
    *) return 1 ;;
  esac
}

# cexec NAME COMMAND... : runs in the container as root, with its
# environment's PATH and a clean environment.
cexec() {
  l=$(leader "$1") || return 125
  shift
  nsenter -t "$l" -a -- /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 "$@"
}

# The container's journal of this boot, kept in the run's folder beside
# the check's log (boots numbered in order).
save_journal() {
  n=1
  while [ -e "$RUN/journal-$1-$n.txt" ]; do n=$((n + 1)); done
  cexec "$1" journalctl -q --no-pager -o short-precise -b >"$RUN/journal-$1-$n.txt" 2>&1
}

# poweroff NAME : a clean shutdown; waits until the namespace has ended.
poweroff() {
  d=$(container_dir "$1")
  p=$(cat "$d/ns.pid" 2>/dev/null) || return 0
  save_journal "$1"
  cexec "$1" systemctl poweroff >/dev/null 2>&1 || true
  if ! wait_until 120 gone "$p"; then
    kill -KILL "$p" 2>/dev/null
    wait_until 30 gone "$p"
    rm -f "$d/ns.pid"
    return 1
  fi
  rm -f "$d/ns.pid"
}

# Ends whatever of a container still runs: its namespace's first process
# takes every process of the namespace with it.
kill_container() {
  d=$(container_dir "$1")
  p=$(cat "$d/ns.pid" 2>/dev/null) || return 0
  save_journal "$1"
  kill -KILL "$p" 2>/dev/null
  wait_until 30 gone "$p"
  rm -f "$d/ns.pid"
}

# A process that has ended (also one not yet reaped).
gone() { [ ! -e /proc/"$1" ] || [ "$(cut -d')' -f2 /proc/"$1"/stat | cut -c2)" = Z ]; }

# The units that failed in a booted container, one line.
failed_units() { cexec "$1" systemctl --failed --no-legend --plain | cut -d' ' -f1 | tr '\n' ' '; }

# A file of the machine into the container (through the upper folder
# would miss the overlay's cache; cat through nsenter does not).
put_file() {
  cexec "$1" sh -c 'cat >"$1"' sh "$3" <"$2"
}
