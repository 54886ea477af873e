# Reporting of the server check: one line per step's outcome on standard
# output, notes on standard error, every command's detail in the run's log.

PASSED=0
FAILED=0
FINDINGS=""

note() { echo "   $*" >&2; }

pass() {
  PASSED=$((PASSED + 1))
  echo "PASS  $CURRENT: $*"
}

# A product fault or a failed step: said exactly, and the check goes on.
fail() {
  FAILED=$((FAILED + 1))
  echo "FAIL  $CURRENT: $*"
  FINDINGS="$FINDINGS
  $CURRENT: $*"
}

# check WHAT COMMAND... : one line for the outcome of a command that must succeed.
check() {
  what=$1
  shift
  if out=$("$@" 2>&1); then
    pass "$what"
  else
    fail "$what – $(printf '%s' "$out" | tail -n 3 | tr '\n' ' ')"
  fi
}

step() {
  CURRENT=$1
  echo "---- $1" >>"$LOG"
  note "[$(date +%T)] $1"
}

# wait_until SECONDS COMMAND... : true once the command succeeds, false after
# the time; polled every half second.
wait_until() {
  limit=$(($(date +%s) + $1))
  shift
  while ! "$@" >/dev/null 2>&1; do
    [ "$(date +%s)" -lt "$limit" ] || return 1
    sleep 0.5
  done
}

# A member of a flat JSON reply, as text (strings unquoted).
json_member() {
  python3 -c 'import json,sys
v=json.loads(sys.stdin.read())
for k in sys.argv[1].split("."):
    v=v[int(k)] if isinstance(v,list) else v.get(k) if isinstance(v,dict) else None
print(v if not isinstance(v,(dict,list,bool)) else json.dumps(v))' "$1"
}
