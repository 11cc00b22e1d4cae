#!/usr/bin/env bash
# Pushes while another process holds the database: the release service with
# S active streams (default 20) each printing R lines a second (default 10)
# and one WebSocket client on "/ws" reading every push for a window; in the
# middle of it a sqlite3 process holds "BEGIN EXCLUSIVE" on the service's
# database for L seconds (default 30). Reports the longest silence the
# client met (the stream-list push comes every 500 ms and the lines every
# 500 ms, so anything over a second is a stall), how long the stored lines
# took to catch up once the lock was let go, and, after the service has
# stopped, the status lines missing from any stream's numbered run.
# Usage: bench/locked_database.sh [lock_s=30] [streams=20] [rate=10]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
lock_s=${1:-30}
streams=${2:-20}
rate=${3:-10}
window=$((lock_s + 15))

CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3} \
  bench_build ff-velmarr bench_line_emitter bench_ws_clients
bin=${FFV_BIN:-build/release/ff-velmarr}

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || bench_stop "$pid"; bench_kill_emitters "$dir" >/dev/null; rm -rf "$dir"' EXIT
port=$(bench_free_port)
bench_service_config "$dir" "$streams" "$rate" "127.0.0.1:$port" benchkey
"$bin" "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
bench_wait_children "$pid" "$streams"
bench_wait_http "$pid" "$port"
echo "load average       $(bench_load) at the start"

build/release/bench/bench_ws_clients 127.0.0.1 "$port" benchkey 1 "$window" > "$dir/ws.out" 2>&1 &
ws=$!
sleep 5
before=$(bench_stored_lines "$dir")
printf '.timeout 5000\nBEGIN EXCLUSIVE;\n.shell sleep %s\nCOMMIT;\n' "$lock_s" | sqlite3 "$dir/db.sqlite"
# Lines printed during the lock are stored once the writer gets the file:
# the time until the stored count passes nine tenths of what was printed
# while the lock was held.
released=$(bench_now)
target=$((before + streams * rate * lock_s * 9 / 10))
until [ "$(bench_stored_lines "$dir")" -ge "$target" ]; do
  awk -v a="$released" -v b="$(bench_now)" 'BEGIN { exit !(b - a > 60) }' && break
  sleep 0.1
done
caught=$(bench_now)
wait "$ws" || true
cat "$dir/ws.out"
echo "stored caught up   $(awk -v a="$released" -v b="$caught" 'BEGIN { printf "%.1f", b - a }') s after the lock"
warn=$(grep -c "SetAllive timed out" "$dir/out.log" || true)
skipped=$(grep -c "metrics collection exceeded deadline" "$dir/out.log" || true)
echo "heartbeat warnings $warn, state pushes skipped $skipped"

bench_stop "$pid" 30
pid=""
bench_kill_emitters "$dir" >/dev/null
# Each run numbers its lines from its start: a gap in a stream's numbers is
# a line lost (runs restart only when an emitter ends, after an hour).
sqlite3 "$dir/db.sqlite" "
  WITH f AS (SELECT source_id,
                    CAST(substr(message, 7, instr(message, ' ') - 7) AS INTEGER) AS n
             FROM logs WHERE message LIKE 'frame=%')
  SELECT 'stored lines       ' || COUNT(*) || ', missing from the runs '
         || (SELECT COALESCE(SUM(hi - lo + 1 - c), 0) FROM
               (SELECT MIN(n) AS lo, MAX(n) AS hi, COUNT(*) AS c FROM f GROUP BY source_id))
  FROM f"
echo "load average       $(bench_load) at the end"
