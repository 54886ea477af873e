#!/bin/sh
# Requests per second and p99 latency of a cheap JSON GET over HTTPS with
# keep-alive (wrk on loopback), through the panel's HTTPS server and router,
# beside nginx serving a small static file over HTTPS in the same run.
# Usage: bench/http_bench.sh path/to/kovra   (the bench program is built beside it)
set -eu
KOVRA=${1:?Pfad zu kovra fehlt}
BUILD=$(dirname "$KOVRA")
BENCH="$BUILD/http_server_bench"
DURATION=${HTTP_BENCH_SECONDS:-10}
THREADS=${HTTP_BENCH_THREADS:-4}
CONNS=${HTTP_BENCH_CONNECTIONS:-64}

for tool in wrk nginx openssl; do
  if ! command -v "$tool" >/dev/null 2>&1 && [ ! -x "/usr/sbin/$tool" ]; then
    echo "http: $tool fehlt, Messung übersprungen"
    exit 0
  fi
done
[ -x "$BENCH" ] || ninja -C "$BUILD" http_server_bench >/dev/null
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

TMP=$(mktemp -d /tmp/kovra-http-bench-XXXXXX)
SERVER_PID=""
NGINX_PID=""
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null && wait "$SERVER_PID" 2>/dev/null
  [ -n "$NGINX_PID" ] && kill "$NGINX_PID" 2>/dev/null && wait "$NGINX_PID" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT INT TERM

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# nginx: a throw-away certificate of the same kind (ECDSA P-256) and one small file.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=localhost \
  -keyout "$TMP/key.pem" -out "$TMP/cert.pem" >/dev/null 2>&1
mkdir -p "$TMP/www" "$TMP/logs"
printf '{"level":"32","ok":true,"version":"0.22.2"}\n' >"$TMP/www/health.json"
chmod 755 "$TMP" "$TMP/www"  # nginx workers run as an unprivileged user when started by root
chmod 644 "$TMP/www/health.json"
NGINX_PORT=$(free_port)
cat >"$TMP/nginx.conf" <<EOF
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
    listen 127.0.0.1:$NGINX_PORT ssl;
    ssl_certificate $TMP/cert.pem;
    ssl_certificate_key $TMP/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    root $TMP/www;
    location / { default_type application/json; }
  }
}
EOF
"$NGINX" -p "$TMP" -c "$TMP/nginx.conf" 2>"$TMP/logs/stderr" &
NGINX_PID=$!

"$BENCH" --serve "$TMP/port" ${HTTP_BENCH_IO_THREADS:-0} &
SERVER_PID=$!
i=0
while [ ! -s "$TMP/port" ]; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "http: Benchmark-Server startet nicht"; exit 1; }
  sleep 0.1
done
KOVRA_PORT=$(cat "$TMP/port")
i=0
until curl -sk -o /dev/null "https://127.0.0.1:$NGINX_PORT/health.json"; do
  i=$((i + 1))
  [ $i -gt 100 ] && { echo "http: nginx startet nicht"; cat "$TMP/logs/error.log" "$TMP/logs/stderr"; exit 1; }
  sleep 0.1
done

run_wrk() {
  wrk -t"$THREADS" -c"$CONNS" -d"$DURATION"s --latency "$1" 2>&1
}

# The JSON reply must really come back before anything is measured.
curl -sk "https://127.0.0.1:$KOVRA_PORT/api/health" | grep -q '"ok":true' || { echo "http: keine Antwort vom Server"; exit 1; }
curl -sk "https://127.0.0.1:$NGINX_PORT/health.json" | grep -q '"ok":true' || { echo "http: keine Antwort von nginx"; exit 1; }

OURS=$(run_wrk "https://127.0.0.1:$KOVRA_PORT/api/health")
THEIRS=$(run_wrk "https://127.0.0.1:$NGINX_PORT/health.json")

rps() { echo "$1" | awk '/Requests\/sec/ {print $2}'; }
p99() { echo "$1" | awk '$1 == "99%" {print $2}'; }
errors() { echo "$1" | awk '/Non-2xx|Socket errors/ {print}' | tr '\n' ' '; }

OURS_RPS=$(rps "$OURS")
THEIRS_RPS=$(rps "$THEIRS")
RATIO=$(awk -v a="$OURS_RPS" -v b="$THEIRS_RPS" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "?" }')
echo "http: HTTPS-JSON über Server und Router: $OURS_RPS Anfragen/s, p99 $(p99 "$OURS") $(errors "$OURS")"
echo "http: nginx, kleine Datei über HTTPS:     $THEIRS_RPS Anfragen/s, p99 $(p99 "$THEIRS") $(errors "$THEIRS")"
echo "http: Verhältnis zu nginx: $RATIO (wrk -t$THREADS -c$CONNS -d${DURATION}s, $(nproc) Kerne)"
