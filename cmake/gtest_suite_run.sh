#!/bin/sh
# Runs one GoogleTest suite for ctest and passes its output and exit status
# on. A suite that passed with every case skipped exits 77, so that ctest
# counts it as skipped; one failing case fails the suite, with the case's name
# in the output ("[  FAILED  ] Suite.Case").
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
trap 'kill "$pid" 2>/dev/null; cat "$log"; exit 1' TERM INT
"$@" >"$log" 2>&1 &
pid=$!
wait "$pid"
rc=$?
cat "$log"
if [ "$rc" = 0 ] && grep -q '^\[  PASSED  \] 0 tests' "$log" && grep -q '^\[  SKIPPED \]' "$log"; then
  exit 77
fi
exit "$rc"
