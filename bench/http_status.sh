#!/usr/bin/env bash
# HTTP throughput: the release service with 1000 inactive streams answers
# GET /api/v1/processes/status under 50 connections (wrk, 4 threads), side by
# side with nginx serving a static file of the same body size on loopback.
# Usage: bench/http_status.sh [seconds=15]   (needs wrk and nginx from Debian)
# FFV_BIN runs another build of the service; FFV_SERVER_CPUS and
# FFV_WRK_CPUS (taskset lists) keep the servers and wrk apart.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:-15}
command -v wrk >/dev/null && command -v nginx >/dev/null || {
  echo "needs: apt-get install wrk nginx-light" >&2; exit 1; }
bin=${FFV_BIN:-build/release/ff-velmarr}
if [ -z "${FFV_BIN:-}" ]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target ff-velmarr >/dev/null
fi
srv=(); cli=()
[ -z "${FFV_SERVER_CPUS:-}" ] || srv=(taskset -c "$FFV_SERVER_CPUS")
[ -z "${FFV_WRK_CPUS:-}" ] || cli=(taskset -c "$FFV_WRK_CPUS")

dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; [ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null; rm -rf "$dir"' EXIT
list=""
for i in $(seq 1 1000); do
  [ -n "$list" ] && list+=","
  list+="{\"id\":$i,\"name\":\"stream $i\",\"profile\":1,\"is_active\":false,\"restart_time\":-1}"
done
port=18411
cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"127.0.0.1:$port","api_key":"benchkey",
 "application":"ffmpeg","process":[$list],"profiles":[{"id":1,"profile":{"name":"p","command":"ffmpeg -i x"}}]}
JSON
"${srv[@]}" "$bin" "$dir/config.json" > /dev/null 2>&1 &
pid=$!
for _ in $(seq 1 100); do curl -s -o /dev/null "http://127.0.0.1:$port/" && break; sleep 0.1; done
url="http://127.0.0.1:$port/api/v1/processes/status"
curl -s -H "api_key: benchkey" "$url" > "$dir/body.json"
size=$(stat -c %s "$dir/body.json")

mkdir -p "$dir/www"
cp "$dir/body.json" "$dir/www/status.json"
cat > "$dir/nginx.conf" <<CONF
worker_processes 1;
pid $dir/nginx.pid;
error_log $dir/nginx.err;
events { worker_connections 1024; }
http {
  access_log off;
  server { listen 127.0.0.1:$((port + 1)); root $dir/www; }
}
CONF
"${srv[@]}" nginx -c "$dir/nginx.conf"
sleep 0.5

echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg) (other work on the machine shows in every timing)"
echo "service: $bin${FFV_SERVER_CPUS:+, servers on cpus $FFV_SERVER_CPUS}${FFV_WRK_CPUS:+, wrk on cpus $FFV_WRK_CPUS}"
echo "body size: $size bytes"
echo "== ff-velmarr (GET /api/v1/processes/status)"
"${cli[@]}" wrk -t4 -c50 -d"${secs}s" --latency -H "api_key: benchkey" "$url" | grep -E "Requests/sec|99%|Latency "
echo "== nginx (static file of the same size, 1 worker)"
"${cli[@]}" wrk -t4 -c50 -d"${secs}s" --latency "http://127.0.0.1:$((port + 1))/status.json" | grep -E "Requests/sec|99%|Latency "
