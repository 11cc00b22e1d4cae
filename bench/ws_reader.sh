#!/usr/bin/env bash
# A WebSocket client that only reads: the release service with S active
# streams (default 2) each printing one line a second, and C clients
# (default 1) on "/ws" that never send a message, for a long window (default
# 600 s, past any idle time-out). Every client must keep its connection and
# keep receiving pushes to the end: no read error and no long silence.
# Usage: bench/ws_reader.sh [window_s=600] [clients=1] [streams=2]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
window=${1:-600}
clients=${2:-1}
streams=${3:-2}
max_silence=10 # s; the stream-list push alone comes every 500 ms

bench_build ff-velmarr bench_line_emitter bench_ws_clients

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || bench_stop "$pid"; bench_kill_emitters "$dir" >/dev/null; rm -rf "$dir"' EXIT
port=$(bench_free_port)
bench_service_config "$dir" "$streams" 1 "127.0.0.1:$port" benchkey
build/release/ff-velmarr "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
bench_wait_children "$pid" "$streams"
bench_wait_http "$pid" "$port"

echo "load average       $(bench_load) at the start"
rss0=$(bench_rss_kib "$pid")
rc=0
build/release/bench/bench_ws_clients 127.0.0.1 "$port" benchkey "$clients" "$window" \
  > "$dir/clients.out" 2>&1 || rc=$?
cat "$dir/clients.out"
echo "load average       $(bench_load) at the end"
kill -0 "$pid" 2>/dev/null || { echo "the service ended" >&2; exit 1; }
echo "RSS                $rss0 KiB at the start, $(bench_rss_kib "$pid") KiB at the end"
echo "service log        $(wc -l < "$dir/out.log") lines"
silence=$(awk '/^longest silence/ {print $3}' "$dir/clients.out")
awk -v s="$silence" -v m="$max_silence" 'BEGIN { exit !(s != "" && s <= m) }' || {
  echo "FAIL: a client waited ${silence:-?} s for a push (at most $max_silence s)" >&2
  rc=1
}
[ "$rc" -eq 0 ] && echo "PASS" || echo "FAIL"
exit "$rc"
