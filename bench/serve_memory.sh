#!/bin/sh
# Idle resident memory of `kovra serve` (with the statistics sampler running)
# and of `kovra agent`, both in test mode, a few seconds after start.
set -eu
BIN=${1:-build/kovra}
DIR=$(mktemp -d /tmp/kovra-bench-mem.XXXXXX)
trap 'kill $AGENT $WEB 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$DIR"' EXIT
mkdir -p "$DIR/etc" "$DIR/run" "$DIR/log" "$DIR/data"
export PANEL_ETC="$DIR/etc" PANEL_RUN="$DIR/run" PANEL_LOG="$DIR/log" PANEL_DATA="$DIR/data" PANEL_DRYRUN=1
PORT=$(( 20000 + $$ % 20000 ))
export PANEL_LISTEN="127.0.0.1:$PORT"
"$BIN" admin passwd admin bench-passwort-1 >/dev/null
"$BIN" agent 2>/dev/null &
AGENT=$!
"$BIN" serve 2>/dev/null &
WEB=$!
for _ in $(seq 1 100); do
  curl -ks "https://127.0.0.1:$PORT/api/health" >/dev/null 2>&1 && break
  sleep 0.1
done
sleep 3
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
echo "Speicher im Leerlauf: kovra serve $(rss $WEB) KiB, kovra agent $(rss $AGENT) KiB (VmRSS)"
