#!/usr/bin/env bash
# End-to-end load: the release service with N streams (default 100), each a
# tiny line emitter printing R lines a second (default 100, so 10 000 lines/s
# in all), with storage, the log pushes and the stream-list push running.
# Reports the service's own CPU (percent of one core) and RSS over a window.
# Usage: bench/service_load.sh [streams=100] [lines_per_second=100] [window_s=40]
set -euo pipefail
cd "$(dirname "$0")/.."
streams=${1:-100}
rate=${2:-100}
window=${3:-40}

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target ff-velmarr bench_line_emitter >/dev/null

dir=$(mktemp -d)
trap 'kill $pid 2>/dev/null || true; wait 2>/dev/null || true; pkill -f "$dir" 2>/dev/null || true; rm -rf "$dir"' EXIT
list=""
for i in $(seq 1 "$streams"); do
  [ -n "$list" ] && list+=","
  list+="{\"id\":$i,\"name\":\"s$i\",\"profile\":1,\"is_active\":true,\"restart_time\":1}"
done
cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"127.0.0.1:0",
 "application":"$PWD/build/release/bench/bench_line_emitter",
 "process":[$list],
 "profiles":[{"id":1,"profile":{"name":"emitter","command":"$rate 3600 $dir"}}]}
JSON
build/release/ff-velmarr "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
sleep 10  # start-up and every child running

ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
c0=$(cpu); t0=$(date +%s.%N); l0=$(sqlite3 "$dir/db.sqlite" "SELECT COALESCE(MAX(id),0) FROM logs")
sleep "$window"
c1=$(cpu); t1=$(date +%s.%N); l1=$(sqlite3 "$dir/db.sqlite" "SELECT COALESCE(MAX(id),0) FROM logs")
rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
threads=$(awk '/Threads/ {print $2}' "/proc/$pid/status")
awk -v c0="$c0" -v c1="$c1" -v t0="$t0" -v t1="$t1" -v hz="$ticks" -v l0="$l0" -v l1="$l1" \
    -v rss="$rss" -v th="$threads" -v n="$streams" -v r="$rate" 'BEGIN {
  printf "streams            %d x %d lines/s\n", n, r
  printf "service CPU        %.2f%% of one core\n", 100 * (c1 - c0) / hz / (t1 - t0)
  printf "RSS                %d KiB\n", rss
  printf "threads            %d\n", th
  printf "lines stored       %.0f per second\n", (l1 - l0) / (t1 - t0)
}'
