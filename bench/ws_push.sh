#!/usr/bin/env bash
# Push fan-out: the release service with S active streams (default 20), each a
# line emitter printing R lines a second (default 10), so that both the log
# pushes and the 500-ms stream-list push run; first the service's CPU with no
# client, then with C WebSocket clients (default 200) on "/ws" reading every
# message: every push must reach every client.
# Usage: bench/ws_push.sh [clients=200] [streams=20] [lines_per_second=10] [window_s=30]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
clients=${1:-200}
streams=${2:-20}
rate=${3:-10}
window=${4:-30}

bench_build ff-velmarr bench_line_emitter bench_ws_clients

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || bench_stop "$pid"; bench_kill_emitters "$dir" >/dev/null; rm -rf "$dir"' EXIT
port=18431
bench_service_config "$dir" "$streams" "$rate" "127.0.0.1:$port" benchkey
ulimit -n 4096
build/release/ff-velmarr "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
bench_wait_children "$pid" "$streams"
sleep 3  # let the first runs' start-up settle

c0=$(bench_cpu_ticks "$pid"); t0=$(bench_now)
sleep "$window"
c1=$(bench_cpu_ticks "$pid"); t1=$(bench_now)
echo "streams            $streams x $rate lines/s"
echo "service CPU        $(bench_percent "$c0" "$c1" "$t0" "$t1")% of one core with no client"

build/release/bench/bench_ws_clients 127.0.0.1 "$port" benchkey "$clients" "$window" > "$dir/clients.out" 2>&1 &
bench=$!
until grep -q "clients connected" "$dir/clients.out" 2>/dev/null; do
  kill -0 "$bench" 2>/dev/null || { cat "$dir/clients.out"; exit 1; }
  sleep 0.1
done
c0=$(bench_cpu_ticks "$pid"); t0=$(bench_now)
sleep "$window"
c1=$(bench_cpu_ticks "$pid"); t1=$(bench_now)
rc=0
wait "$bench" || rc=$?
echo "service CPU        $(bench_percent "$c0" "$c1" "$t0" "$t1")% of one core with $clients clients"
echo "RSS                $(bench_rss_kib "$pid") KiB"
cat "$dir/clients.out"
exit "$rc"
