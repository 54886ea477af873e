#!/bin/sh
# Requests per second and p99 latency of the real `kovra serve` (test mode)
# over HTTPS with keep-alive (wrk on loopback): GET /api/health and a
# logged-in GET /api/domains with 50 sites, each at 8 and 64 connections,
# beside a private nginx serving the same bytes as static files over HTTPS
# in the same run, the two taking turns for several rounds (the best round
# of each counts, which evens out a machine busy with other work). Only 2xx
# answers count: a run with non-2xx answers or socket errors is reported as
# such and gets no ratio. Beside the rates, the processor time each server
# spent per answer (user + system, summed over the rounds): on a machine busy
# with other work the rates wander with the load, this figure far less.
# Goals: health at least 1.0 × nginx, the logged-in list at least 0.9 ×.
# Usage: bench/http_bench.sh path/to/kovra
set -eu
KOVRA=${1:?Pfad zu kovra fehlt}
DURATION=${HTTP_BENCH_SECONDS:-10}
THREADS=${HTTP_BENCH_THREADS:-4}
ROUNDS=${HTTP_BENCH_ROUNDS:-3}
SITES=${HTTP_BENCH_SITES:-50}
. "$(dirname "$0")/panel_env.sh"

for tool in wrk nginx openssl curl python3; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "http: $tool fehlt, Messung übersprungen"
    exit 0
  fi
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

TMP=$(mktemp -d /tmp/kovra-http-bench-XXXXXX)
NGINX_PID=""
cleanup() {
  panel_stop
  stop_pid "$NGINX_PID"
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

panel_start "$KOVRA" "$TMP/panel"
TOKEN=$(panel_login)
[ -n "$TOKEN" ] || { echo "http: Anmeldung fehlgeschlagen"; exit 1; }
i=1
while [ $i -le "$SITES" ]; do
  curl -ks -o /dev/null -b "kovra_session=$TOKEN" -H 'X-Requested-With: panel' \
    -d "{\"domain\":\"site$i.bench.test\",\"php\":\"8.2\"}" "https://127.0.0.1:$PORT/api/domains"
  i=$((i + 1))
done

# nginx: a throw-away certificate of the same kind (ECDSA P-256) and the
# same bytes the panel answers, as files.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1
mkdir -p "$TMP/www" "$TMP/logs"
curl -ks "https://127.0.0.1:$PORT/api/health" >"$TMP/www/health.json"
curl -ks -b "kovra_session=$TOKEN" "https://127.0.0.1:$PORT/api/domains" >"$TMP/www/domains.json"
grep -q '"ok":true' "$TMP/www/health.json" || { echo "http: keine Antwort vom Panel"; exit 1; }
grep -q "site$SITES.bench.test" "$TMP/www/domains.json" || { echo "http: Domains fehlen in der Antwort"; exit 1; }
chmod 755 "$TMP" "$TMP/www"  # nginx workers run as an unprivileged user when started by root
chmod 644 "$TMP/www/"*.json
NGINX_PORT=$(free_port)
cat >"$TMP/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $TMP/nginx.pid;
error_log $TMP/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $TMP/body;
  proxy_temp_path $TMP/proxy;
  fastcgi_temp_path $TMP/fastcgi;
  uwsgi_temp_path $TMP/uwsgi;
  scgi_temp_path $TMP/scgi;
  keepalive_requests 1000000;
  server {
    # reuseport: the kernel spreads the connections over every worker
    listen 127.0.0.1:$NGINX_PORT ssl reuseport;
    ssl_certificate $TMP/cert.pem;
    ssl_certificate_key $TMP/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $TMP/www;
    location / { default_type application/json; }
  }
}
CONF
"$NGINX" -p "$TMP" -c "$TMP/nginx.conf" 2>"$TMP/logs/stderr" &
NGINX_PID=$!
i=0
until curl -sk -o /dev/null "https://127.0.0.1:$NGINX_PORT/health.json"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "http: nginx startet nicht"; cat "$TMP/logs/error.log" "$TMP/logs/stderr"; exit 1; }
  sleep 0.1
done

run_wrk() {  # connections url [header]
  if [ -n "${3:-}" ]; then
    wrk -t"$THREADS" -c"$1" -d"$DURATION"s --latency -H "$3" "$2" 2>&1
  else
    wrk -t"$THREADS" -c"$1" -d"$DURATION"s --latency "$2" 2>&1
  fi
}
rps() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
p99() { echo "$1" | awk '$1 == "99%" {print $2}'; }
errors() { echo "$1" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' ' | sed 's/ *$//'; }

# Processor time in clock ticks of the given processes and their threads.
cpu_ticks() {
  t=0
  for p in "$@"; do
    [ -r "/proc/$p/stat" ] || continue
    t=$((t + $(sed 's/.*) //' "/proc/$p/stat" | awk '{print $12 + $13}')))
  done
  echo $t
}
nginx_pids() { echo "$NGINX_PID $(pgrep -P "$NGINX_PID" | tr '\n' ' ')"; }
requests() { echo "$1" | awk '/requests in/ {print $1}'; }

best() { awk -v a="$1" -v b="$2" 'BEGIN { print (a + 0 > b + 0) ? a : b }'; }

measure() {  # name ours-url theirs-url connections goal [header]
  OURS_BEST=0 THEIRS_BEST=0 OURS_ERR="" THEIRS_ERR="" OURS_P99="" THEIRS_P99=""
  OURS_TICKS=0 THEIRS_TICKS=0 OURS_N=0 THEIRS_N=0
  round=1
  while [ $round -le "$ROUNDS" ]; do
    before=$(cpu_ticks "$WEB_PID")
    OURS=$(run_wrk "$4" "$2" "${6:-}")
    OURS_TICKS=$((OURS_TICKS + $(cpu_ticks "$WEB_PID") - before))
    OURS_N=$((OURS_N + $(requests "$OURS")))
    # shellcheck disable=SC2046
    before=$(cpu_ticks $(nginx_pids))
    THEIRS=$(run_wrk "$4" "$3")
    # shellcheck disable=SC2046
    THEIRS_TICKS=$((THEIRS_TICKS + $(cpu_ticks $(nginx_pids)) - before))
    THEIRS_N=$((THEIRS_N + $(requests "$THEIRS")))
    OURS_ERR="$OURS_ERR$(errors "$OURS")"
    THEIRS_ERR="$THEIRS_ERR$(errors "$THEIRS")"
    if [ "$(best "$(rps "$OURS")" "$OURS_BEST")" != "$OURS_BEST" ]; then
      OURS_BEST=$(rps "$OURS") OURS_P99=$(p99 "$OURS")
    fi
    if [ "$(best "$(rps "$THEIRS")" "$THEIRS_BEST")" != "$THEIRS_BEST" ]; then
      THEIRS_BEST=$(rps "$THEIRS") THEIRS_P99=$(p99 "$THEIRS")
    fi
    round=$((round + 1))
  done
  if [ -n "$OURS_ERR" ] || [ -n "$THEIRS_ERR" ]; then
    RATIO="keins (Fehlantworten)"
  else
    RATIO=$(awk -v a="$OURS_BEST" -v b="$THEIRS_BEST" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')
  fi
  echo "http: $1, $4 Verbindungen: kovra $OURS_BEST/s p99 $OURS_P99${OURS_ERR:+ [$OURS_ERR]}," \
    "nginx $THEIRS_BEST/s p99 $THEIRS_P99${THEIRS_ERR:+ [$THEIRS_ERR]}, Verhältnis $RATIO (Ziel $5)," \
    "Last $(cut -d' ' -f1-3 /proc/loadavg)"
  awk -v ot="$OURS_TICKS" -v on="$OURS_N" -v tt="$THEIRS_TICKS" -v tn="$THEIRS_N" -v hz="$(getconf CLK_TCK)" \
    -v what="$1, $4 Verbindungen" 'BEGIN {
      if (on > 0 && tn > 0 && ot > 0) {
        o = ot / hz / on * 1e6; t = tt / hz / tn * 1e6
        printf "http: %s, Prozessorzeit je Antwort: kovra %.1f µs, nginx %.1f µs, Verhältnis %.2f\n", what, o, t, t / o
      }
    }'
}

for conns in 8 64; do
  measure "GET /api/health" "https://127.0.0.1:$PORT/api/health" "https://127.0.0.1:$NGINX_PORT/health.json" \
    "$conns" 1.0
  measure "GET /api/domains (angemeldet, $SITES Sites)" "https://127.0.0.1:$PORT/api/domains" \
    "https://127.0.0.1:$NGINX_PORT/domains.json" "$conns" 0.9 "Cookie: kovra_session=$TOKEN"
done
echo "http: wrk -t$THREADS -d${DURATION}s, bestes von $ROUNDS Durchgängen, $(nproc) Kerne"
