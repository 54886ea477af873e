#!/bin/sh
# Resident memory of `kovra serve` (with the statistics sampler running) and
# of `kovra agent`, both in test mode: a few seconds after start, after
# 1,000 requests of a logged-in user (50 site creations, then 950 reads over
# 8 keep-alive connections: health, account, sites, dashboard, activity,
# statistics, front-end files), and the agent's after the statistics of a
# large access log and around a backup, a restore and an SQL import of one
# site (MEMORY_BENCH_SITE_FILES small files and 60 MB of noise; the import
# throttled as test mode does), at once and when it has rested; with
# MEMORY_BENCH_SMAPS the mappings that hold most. Goals: serve + agent at
# most 25 MiB after the requests; the agent back within 5 MiB of its resting
# size within a minute of the heavy work.
set -eu
BIN=${1:-build/kovra}
LINES=${MEMORY_BENCH_LOG_LINES:-1000000}
. "$(dirname "$0")/panel_env.sh"
DIR=$(mktemp -d /tmp/kovra-bench-mem.XXXXXX)
trap 'panel_stop; rm -rf "$DIR"' EXIT
mkdir -p "$DIR/www"
export PANEL_WWW="$DIR/www"
panel_start "$BIN" "$DIR"
sleep 3
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
load() { cut -d' ' -f1-3 /proc/loadavg; }
echo "Speicher im Leerlauf: kovra serve $(rss "$WEB_PID") KiB, kovra agent $(rss "$AGENT_PID") KiB (VmRSS)"
TOKEN=$(panel_login)
python3 "$(dirname "$0")/memory_workload.py" "$PORT" "$TOKEN"
sleep 3  # settled: the web process hands memory back after a second without requests
WEB=$(rss "$WEB_PID")
AGENT=$(rss "$AGENT_PID")
echo "Speicher nach 1000 Anfragen (50 neue Sites, 950 Lesezugriffe): kovra serve $WEB KiB, kovra agent $AGENT KiB," \
  "zusammen $(awk -v a="$WEB" -v b="$AGENT" 'BEGIN { printf "%.1f", (a + b) / 1024 }') MiB (Ziel: höchstens 25 MiB), Last $(load)"

# Where a process's resident memory lies, in KiB: per file mapped (its code,
# read-only data and relocated data together), the brk heap, the thread
# stacks (unnamed mappings of the default stack size, 8 MiB less a guard page)
# and the rest of the unnamed memory (malloc's thread arenas, large blocks).
rss_breakdown() {
  awk '/^[0-9a-f]+-/ {name = $6; if (name == "") kind = "anon"; else kind = name}
       /^Size:/ {size = $2}
       /^Rss:/ {
         if (kind == "anon") kind = (size >= 8188 && size <= 8196) ? "(Thread-Stacks)" : "(anonym: Arenen, große Blöcke)"
         sum[kind] += $2
       }
       END {for (k in sum) if (sum[k] >= 64) printf "  %6d %s\n", sum[k], k}' "/proc/$1/smaps" | sort -rn
}
if [ -n "${MEMORY_BENCH_SMAPS:-}" ]; then
  for p in "$WEB_PID" "$AGENT_PID"; do
    grep -E "RssAnon|RssFile|Threads" "/proc/$p/status" | tr -s ' \t\n' ' '
    echo
    rss_breakdown "$p"
  done
fi

# A large access log for one site, then its statistics through the panel.
LOGS="$PANEL_WWW/site1.bench.test/logs"
mkdir -p "$LOGS"
python3 - "$LOGS/access.log" "$LINES" <<'PY'
import random, sys, time
path, n = sys.argv[1], int(sys.argv[2])
rnd = random.Random(7)
now = int(time.time())
start = now - 29 * 86400
step = (29 * 86400) / n
agents = ["Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0 v%d" % v for v in range(40)]
agents += ["Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)", "curl/8.5.0"]
with open(path, "w") as f:
    for i in range(n):
        t = time.gmtime(start + int(i * step))
        ip = "%d.%d.%d.%d" % (1 + rnd.randrange(223), rnd.randrange(256), rnd.randrange(256), 1 + rnd.randrange(254))
        f.write('%s - - [%s +0000] "GET /page-%d.html HTTP/1.1" %d %d "-" "%s"\n' % (
            ip, time.strftime("%d/%b/%Y:%H:%M:%S", t), rnd.randrange(5000),
            rnd.choice((200, 200, 200, 200, 304, 404, 500)), 200 + rnd.randrange(60000), rnd.choice(agents)))
PY
sleep 2
REST=$(rss "$AGENT_PID")
CODE=$(curl -ks -o /dev/null -w '%{http_code}' -b "kovra_session=$TOKEN" \
  "https://127.0.0.1:$PORT/api/domains/site1.bench.test/stats?days=30&fresh=1")
AFTER=$(rss "$AGENT_PID")
sleep 10
LATER=$(rss "$AGENT_PID")
[ -n "${MEMORY_BENCH_SMAPS:-}" ] && grep -E "RssAnon|RssFile|Threads" /proc/$AGENT_PID/status && awk '/^[0-9a-f]+-/ {name=$6; perm=$2} /^Rss:/ {r=$2} /^Anonymous:/ {if (r>1000) print r, $2, perm, name}' /proc/$AGENT_PID/smaps
echo "Speicher des Agenten um die Statistik von $LINES Zeilen (Antwort $CODE): vorher $REST KiB, gleich danach $AFTER KiB," \
  "10 s später $LATER KiB, Zuwachs $(awk -v a="$LATER" -v b="$REST" 'BEGIN { printf "%.1f", (a - b) / 1024 }') MiB" \
  "(Ziel: höchstens 5 MiB), Last $(load)"

# A backup, a restore and an SQL import of one site through the panel; the
# agent's memory before each, at the job's end and until it is back within
# 5 MiB of where it rested (at most a minute).
python3 - "$PORT" "$TOKEN" "$AGENT_PID" "$PANEL_WWW/site1.bench.test" "${MEMORY_BENCH_SITE_FILES:-20000}" <<'PY'
import http.client, json, os, random, ssl, sys, time
port, token, agent, site, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
ctx = ssl._create_unverified_context()
headers = {"Cookie": "kovra_session=" + token, "X-Requested-With": "panel", "Content-Type": "application/json"}

def call(method, path, body=None):
    c = http.client.HTTPSConnection("127.0.0.1", port, context=ctx)
    c.request(method, path, body=None if body is None else json.dumps(body), headers=headers)
    r = c.getresponse()
    data = r.read()
    if r.status // 100 != 2:
        sys.exit("%s %s: %d %s" % (method, path, r.status, data.decode(errors="replace")))
    return json.loads(data) if data else None

def rss():
    with open("/proc/%s/status" % agent) as f:
        return next(int(l.split()[1]) for l in f if l.startswith("VmRSS"))

def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])

def heavy(what, start):
    time.sleep(2)
    rest = rss()
    began = time.time()
    job = start()["job"]
    while True:
        state = call("GET", "/api/jobs/" + job)
        if state["status"] != "running":
            break
        time.sleep(0.2)
    took = time.time() - began
    if state["status"] != "done":
        sys.exit("%s: %s" % (what, json.dumps(state)[:400]))
    at_end = rss()
    settled, waited = at_end, 0.0
    while settled - rest > 5 * 1024 and waited < 60:
        time.sleep(2)
        waited += 2
        settled = rss()
    if os.environ.get("MEMORY_BENCH_SMAPS"):
        with open("/proc/%s/smaps" % agent) as f:
            name, big = "", []
            for l in f:
                parts = l.split()
                if "-" in parts[0] and len(parts) >= 5:
                    name = " ".join(parts[5:]) or parts[0]
                elif parts[0] == "Rss:" and int(parts[1]) > 300:
                    big.append("%s %s KiB" % (name, parts[1]))
        print("  " + "; ".join(big))
    print("Speicher des Agenten um %s (%.1f s): vorher %d KiB, gleich danach %d KiB, nach %.0f s %d KiB, Zuwachs %.1f MiB "
          "(Ziel: höchstens 5 MiB binnen 60 s), Last %s" % (what, took, rest, at_end, waited, settled,
                                                           (settled - rest) / 1024, load()), flush=True)

rnd = random.Random(11)
words = [("wort%d " % i).encode() for i in range(500)]
total = 0
for i in range(count):
    folder = os.path.join(site, "public", "d%d" % (i // 200))
    os.makedirs(folder, exist_ok=True)
    body = b"".join(rnd.choice(words) for _ in range(rnd.randrange(20, 900)))
    with open(os.path.join(folder, "f%d.txt" % i), "wb") as f:
        f.write(body)
    total += len(body)
for i in range(20):
    with open(os.path.join(site, "public", "bild%d.jpg" % i), "wb") as f:
        f.write(os.urandom(3 << 20))
    total += 3 << 20
tree = "eine Sicherung von %d Dateien, %d MB" % (count + 20, total // 1000000)
heavy(tree, lambda: call("POST", "/api/domains/site1.bench.test/backups", {"files": True, "dbs": []}))
newest = call("GET", "/api/domains/site1.bench.test/backups")["backups"][0]["file"]
heavy("die Wiederherstellung daraus",
      lambda: call("POST", "/api/domains/site1.bench.test/backups/restore", {"file": newest, "files": True, "dbs": False}))

call("POST", "/api/databases", {"name": "site1_bench", "user": "site1_bench", "password": "Bench-Passwort-12345",
                                "domain": "site1.bench.test"})
row = "(%d,'" + "x" * 100 + "')"
with open(os.path.join(site, "dump.sql"), "w") as f:
    size = 0
    while size < 16 << 20:
        line = "INSERT INTO `t` VALUES " + ",".join(row % k for k in range(8000)) + ";\n"
        f.write(line)
        size += len(line)
heavy("einen SQL-Import von %d MB (im Testmodus gedrosselt)" % (size // 1000000),
      lambda: call("POST", "/api/databases/site1_bench/import/file",
                   {"domain": "site1.bench.test", "path": "dump.sql", "drop": False, "clean": True}))
PY
