#!/usr/bin/env bash
# Serves one 4 MiB layer from the same folder with the map asset server and with nginx, loads
# both with wrk on loopback, and prints requests per second, their ratio and the asset server's
# memory before and after. It prints figures only; it passes or fails nothing.
#
#   bench/minimap/asset_server_vs_nginx.sh BUILD_DIR [SECONDS] [CONNECTIONS] [NGINX_WORKERS]
#
# Needs wrk, nginx and curl (Debian: wrk, nginx-light, curl). The asset server has one thread, so nginx runs
# one worker by default; pass another count to compare against more.
set -euo pipefail

build=${1:?usage: $0 BUILD_DIR [SECONDS] [CONNECTIONS] [NGINX_WORKERS]}
seconds=${2:-10}
connections=${3:-16}
workers=${4:-1}
server_bin="$build/bench/minimap/tarn_minimap_bench_server"
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)
[[ -x "$server_bin" ]] || { echo "missing $server_bin (ninja -C $build tarn_minimap_bench_server)" >&2; exit 2; }
[[ -x "$nginx_bin" ]] || { echo "nginx is not installed (apt-get install nginx-light)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is not installed (apt-get install wrk)" >&2; exit 2; }
command -v curl >/dev/null || { echo "curl is not installed (apt-get install curl)" >&2; exit 2; }

work=$(mktemp -d /tmp/tarn-map-bench.XXXXXX)
server_pid=""
nginx_pid=""
cleanup() {
  [[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/map" "$work/nginx"
head -c $((4 * 1024 * 1024)) /dev/urandom > "$work/map/layer.png"
chmod 755 "$work" "$work/map"
chmod 644 "$work/map/layer.png"

# The asset server.
coproc SERVER { exec "$server_bin" "$work/map"; }
server_pid=$SERVER_PID
read -r server_port <&"${SERVER[0]}"

# nginx over the same folder, one port chosen the same way (ask the kernel for a free one).
nginx_port=$("$server_bin" --free-port)
cat > "$work/nginx/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes $workers;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  types { image/png png; }
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/map;
    add_header X-Content-Type-Options nosniff;
  }
}
CONF
if [[ "$workers" != 1 ]]; then sed -i 's/^master_process off;$//' "$work/nginx/nginx.conf"; fi
"$nginx_bin" -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -fsS -o /dev/null "http://127.0.0.1:$nginx_port/layer.png" 2>/dev/null && break
  sleep 0.1
done

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
requests_per_second() {
  wrk -t2 -c"$connections" -d"${seconds}s" --latency "$1" | tee "$work/wrk.out" >&2
  awk '/^Requests\/sec:/ {print $2}' "$work/wrk.out"
}

# Both answer the same bytes.
cmp <(curl -fsS "http://127.0.0.1:$server_port/layer.png") "$work/map/layer.png"
cmp <(curl -fsS "http://127.0.0.1:$nginx_port/layer.png") "$work/map/layer.png"

echo "== warm-up" >&2
wrk -t1 -c2 -d2s "http://127.0.0.1:$server_port/layer.png" >/dev/null
wrk -t1 -c2 -d2s "http://127.0.0.1:$nginx_port/layer.png" >/dev/null

rss_before=$(rss_kib "$server_pid")
echo "== asset server (1 thread), 4 MiB layer, $connections connections, ${seconds}s" >&2
ours=$(requests_per_second "http://127.0.0.1:$server_port/layer.png")
rss_after_first=$(rss_kib "$server_pid")
echo "== nginx ($workers worker(s)), same file" >&2
theirs=$(requests_per_second "http://127.0.0.1:$nginx_port/layer.png")
echo "== asset server again (memory over a second run)" >&2
ours_again=$(requests_per_second "http://127.0.0.1:$server_port/layer.png")
rss_after_second=$(rss_kib "$server_pid")

echo
printf 'asset server   %12s req/s  (second run %s req/s)\n' "$ours" "$ours_again"
printf 'nginx          %12s req/s  (%s worker(s))\n' "$theirs" "$workers"
printf 'ratio          %12s        (asset server / nginx; the aim is at least 0.5)\n' \
  "$(awk -v a="$ours" -v b="$theirs" 'BEGIN { printf "%.2f", a / b }')"
printf 'memory (RSS)   before %s KiB, after first run %s KiB, after second run %s KiB\n' \
  "$rss_before" "$rss_after_first" "$rss_after_second"
