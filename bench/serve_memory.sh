#!/bin/sh
# Resident memory of `kovra serve` (with the statistics sampler running) and
# of `kovra agent`, both in test mode: a few seconds after start, and after
# 1,000 requests of a logged-in user (8 keep-alive connections; health,
# account, sites, dashboard, activity, statistics, front-end files).
set -eu
BIN=${1:-build/kovra}
. "$(dirname "$0")/panel_env.sh"
DIR=$(mktemp -d /tmp/kovra-bench-mem.XXXXXX)
trap 'panel_stop; rm -rf "$DIR"' EXIT
panel_start "$BIN" "$DIR"
sleep 3
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
echo "Speicher im Leerlauf: kovra serve $(rss "$WEB_PID") KiB, kovra agent $(rss "$AGENT_PID") KiB (VmRSS)"
TOKEN=$(panel_login)
python3 - "$PORT" "$TOKEN" <<'PY'
import http.client, ssl, sys, threading
port, token = int(sys.argv[1]), sys.argv[2]
paths = ["/api/health", "/api/me", "/api/domains", "/api/dashboard", "/api/activity", "/api/stats/server", "/", "/core.js"]
ctx = ssl._create_unverified_context()
failed = []
def client(n):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    for i in range(n):
        c.request("GET", paths[i % len(paths)], headers={"Cookie": "kovra_session=" + token})
        r = c.getresponse()
        r.read()
        if r.status != 200:
            failed.append(r.status)
threads = [threading.Thread(target=client, args=(125,)) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
if failed:
    print("Speicher: %d Anfragen ohne 200" % len(failed))
PY
sleep 3  # settled: the web process hands memory back after a second without requests
WEB=$(rss "$WEB_PID")
AGENT=$(rss "$AGENT_PID")
echo "Speicher nach 1000 Anfragen: kovra serve $WEB KiB, kovra agent $AGENT KiB," \
  "zusammen $(awk -v a="$WEB" -v b="$AGENT" 'BEGIN { printf "%.1f", (a + b) / 1024 }') MiB (Ziel: höchstens 25 MiB)"
