#!/usr/bin/env bash
# Push fan-out: the release service with S active streams (default 20), each a
# line emitter printing R lines a second (default 10), so that both the log
# pushes and the 500-ms stream-list push run; first the service's CPU with no
# client, then with C WebSocket clients (default 200) on "/ws" reading every
# message: every push must reach every client.
# Usage: bench/ws_push.sh [clients=200] [streams=20] [lines_per_second=10] [window_s=30]
set -euo pipefail
cd "$(dirname "$0")/.."
clients=${1:-200}
streams=${2:-20}
rate=${3:-10}
window=${4:-30}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target ff-velmarr bench_line_emitter bench_ws_clients >/dev/null

dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; pkill -f "$dir" 2>/dev/null || true; rm -rf "$dir"' EXIT
list=""
for i in $(seq 1 "$streams"); do
  [ -n "$list" ] && list+=","
  list+="{\"id\":$i,\"name\":\"s$i\",\"profile\":1,\"is_active\":true,\"restart_time\":1}"
done
port=18431
cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"127.0.0.1:$port","api_key":"benchkey",
 "application":"$PWD/build/release/bench/bench_line_emitter",
 "process":[$list],
 "profiles":[{"id":1,"profile":{"name":"emitter","command":"$rate 3600 $dir"}}]}
JSON
ulimit -n 4096
build/release/ff-velmarr "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
sleep 8  # start-up and every child running

hz=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
percent() { awk -v c0="$1" -v c1="$2" -v t0="$3" -v t1="$4" -v hz="$hz" 'BEGIN { printf "%.2f", 100 * (c1 - c0) / hz / (t1 - t0) }'; }

c0=$(cpu); t0=$(date +%s.%N)
sleep "$window"
c1=$(cpu); t1=$(date +%s.%N)
echo "streams            $streams x $rate lines/s"
echo "service CPU        $(percent "$c0" "$c1" "$t0" "$t1")% of one core with no client"

build/release/bench/bench_ws_clients 127.0.0.1 "$port" benchkey "$clients" "$window" > "$dir/clients.out" 2>&1 &
bench=$!
until grep -q "clients connected" "$dir/clients.out" 2>/dev/null; do
  kill -0 "$bench" 2>/dev/null || { cat "$dir/clients.out"; exit 1; }
  sleep 0.1
done
c0=$(cpu); t0=$(date +%s.%N)
sleep "$window"
c1=$(cpu); t1=$(date +%s.%N)
rc=0
wait "$bench" || rc=$?
echo "service CPU        $(percent "$c0" "$c1" "$t0" "$t1")% of one core with $clients clients"
echo "RSS                $(awk '/VmRSS/ {print $2}' "/proc/$pid/status") KiB"
cat "$dir/clients.out"
exit "$rc"
