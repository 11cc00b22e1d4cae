#!/usr/bin/env bash
# Bounded memory against oversized input, on the release service:
# 1. one stream whose child writes one line of L bytes (default 200 MB) with
#    no newline: the service keeps at most a 1 MiB piece of it, so its peak
#    RSS stays within a few MiB of the steady figure before, and the figure
#    after comes back to it; every byte is stored, in pieces of at most 1 MiB;
# 2. C WebSocket clients (default 10) each send one message of M bytes
#    (default 15 MB): each is closed with 1009 ("message too big") and the
#    service's memory stays flat.
# Peaks are the kernel's (VmHWM, reset before each phase). The steady figure
# is a working service's: the child first prints `warm` ordinary lines (about
# 3 MB), which fill the database writer's page cache to its bound (SQLite's
# 2 MB) as any hour of logging would; a cold cache would count that fixed
# bound as growth.
# Usage: bench/memory_bound.sh [line_bytes=200000000] [clients=10] [message_bytes=15000000]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
line=${1:-200000000}
clients=${2:-10}
message=${3:-15000000}
max_growth=$((8 << 10)) # KiB over the steady figure, at the peak
max_left=$((2 << 10))   # KiB over the steady figure, afterwards
delay=12                # s before the child writes its line
warm=40000              # ordinary lines the child prints first

bench_build ff-velmarr bench_line_emitter bench_ws_clients

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || bench_stop "$pid"; bench_kill_emitters "$dir" >/dev/null; rm -rf "$dir"' EXIT
port=$(bench_free_port)
bench_service_config "$dir" 1 1 "127.0.0.1:$port" benchkey "$line $delay $warm"
build/release/ff-velmarr "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
t_start=$SECONDS
bench_wait_children "$pid" 1
bench_wait_http "$pid" "$port"
echo "load average       $(bench_load)"
rc=0
check() { # what value bound
  if [ "$2" -le "$3" ]; then echo "  ok: $1 $2 KiB <= $3 KiB"; else echo "  FAIL: $1 $2 KiB > $3 KiB"; rc=1; fi
}

echo "== one line of $line bytes without a newline"
steady=$(bench_rss_settled "$pid" 8)
[ $((SECONDS - t_start)) -lt "$delay" ] || { echo "the line came before the steady figure; raise delay" >&2; exit 1; }
bench_peak_reset "$pid"
pieces=$(( (line + (1 << 20) - 1) >> 20 ))
deadline=$((SECONDS + 120))
# the pieces of the line: their count, their bytes of it (the last one ends
# with the child's first status line) and the longest piece
stored() {
  sqlite3 "$dir/db.sqlite" "SELECT COUNT(*), COALESCE(SUM(length(message) - length(ltrim(message, 'x'))),0),
    COALESCE(MAX(length(message)),0) FROM logs WHERE message LIKE 'x%'"
}
until [ "$(stored | cut -d'|' -f1)" -ge "$pieces" ]; do
  kill -0 "$pid" 2>/dev/null || { echo "the service ended" >&2; exit 1; }
  [ "$SECONDS" -lt "$deadline" ] || { echo "only $(stored) stored after 120 s" >&2; exit 1; }
  sleep 0.2
done
peak=$(bench_peak_kib "$pid")
sleep 10
after=$(bench_rss_settled "$pid" 20)
IFS='|' read -r n bytes longest <<< "$(stored)"
echo "RSS                steady $steady KiB, peak $peak KiB, 10 s later $after KiB"
echo "stored             $n pieces, $bytes bytes, the longest $longest bytes"
check "peak growth" $((peak - steady)) "$max_growth"
check "left after" $((after - steady)) "$max_left"
[ "$n" -eq "$pieces" ] && [ "$bytes" -eq "$line" ] && [ "$longest" -le $((1 << 20)) ] \
  && echo "  ok: every byte stored in pieces of at most 1 MiB" \
  || { echo "  FAIL: want $pieces pieces, $line bytes, at most 1 MiB each"; rc=1; }

echo "== $clients WebSocket clients sending $message bytes each"
# One client first: the first connection maps in the shared library code
# that checks its key (about 2 MB of libcrypto's file pages, once, the same
# pages every process using it shares), which is no memory the messages hold.
build/release/bench/bench_ws_clients 127.0.0.1 "$port" benchkey 1 60 "$message" >/dev/null \
  || { echo "  FAIL: the first client was not closed with 1009"; rc=1; }
steady=$(bench_rss_settled "$pid" 20)
bench_peak_reset "$pid"
out=$(build/release/bench/bench_ws_clients 127.0.0.1 "$port" benchkey "$clients" 60 "$message") \
  || { echo "  FAIL: not every client was closed with 1009"; rc=1; }
peak=$(bench_peak_kib "$pid")
after=$(bench_rss_settled "$pid" 20)
echo "$out"
echo "RSS                steady $steady KiB, peak $peak KiB, after $after KiB"
check "peak growth" $((peak - steady)) "$max_growth"
check "left after" $((after - steady)) "$max_left"
kill -0 "$pid" 2>/dev/null || { echo "  FAIL: the service ended"; rc=1; }
echo "service log        $(wc -l < "$dir/out.log") lines; of them:"
grep -v "Process started\|Load process" "$dir/out.log" | tail -n +8 | head -20 || true
echo "load average       $(bench_load)"
[ "$rc" -eq 0 ] && echo "PASS" || echo "FAIL"
exit "$rc"
