#!/bin/sh
# Requests per second and p99 latency of the real `kovra serve` (test mode)
# over HTTPS with keep-alive (wrk on loopback): GET /api/health and a
# logged-in GET /api/domains with 20 sites, each at 8 and 64 connections,
# beside a private nginx serving the same bytes as static files over HTTPS
# in the same run. Only 2xx answers count: a run with non-2xx answers or
# socket errors is reported as such and gets no ratio.
# Usage: bench/http_bench.sh path/to/kovra
set -eu
KOVRA=${1:?Pfad zu kovra fehlt}
DURATION=${HTTP_BENCH_SECONDS:-10}
THREADS=${HTTP_BENCH_THREADS:-4}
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
while [ $i -le 20 ]; do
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
grep -q 'site20.bench.test' "$TMP/www/domains.json" || { echo "http: Domains fehlen in der Antwort"; exit 1; }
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

measure() {  # name ours-url theirs-url connections [header]
  OURS=$(run_wrk "$4" "$2" "${5:-}")
  THEIRS=$(run_wrk "$4" "$3")
  OURS_ERR=$(errors "$OURS")
  THEIRS_ERR=$(errors "$THEIRS")
  if [ -n "$OURS_ERR" ] || [ -n "$THEIRS_ERR" ]; then
    RATIO="keins (Fehlantworten)"
  else
    RATIO=$(awk -v a="$(rps "$OURS")" -v b="$(rps "$THEIRS")" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')
  fi
  echo "http: $1, $4 Verbindungen: kovra $(rps "$OURS")/s p99 $(p99 "$OURS")${OURS_ERR:+ [$OURS_ERR]}," \
    "nginx $(rps "$THEIRS")/s p99 $(p99 "$THEIRS")${THEIRS_ERR:+ [$THEIRS_ERR]}, Verhältnis $RATIO"
}

for conns in 8 64; do
  measure "GET /api/health" "https://127.0.0.1:$PORT/api/health" "https://127.0.0.1:$NGINX_PORT/health.json" "$conns"
  measure "GET /api/domains (angemeldet, 20 Sites)" "https://127.0.0.1:$PORT/api/domains" \
    "https://127.0.0.1:$NGINX_PORT/domains.json" "$conns" "Cookie: kovra_session=$TOKEN"
done
echo "http: wrk -t$THREADS -d${DURATION}s, $(nproc) Kerne; Ziel: Verhältnis mindestens 0.90"
