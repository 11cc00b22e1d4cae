#!/usr/bin/env bash
# The all-lines answer of a long log: a database in the service's own schema
# holds `lines` lines (default 100 000) of one stream, ffmpeg status lines of
# about 100 bytes with their timestamps; the release service answers
# POST /api/processes/1/log/-1 over loopback. Reports the answer's size and
# time, and the service's peak RSS growth while it wrote it (the kernel's
# VmHWM, set back just before the request) and its RSS once it has settled.
# The answer must cost a bounded piece of memory, whatever its size: a
# growth under 16 MB for 100 000 lines.
# Usage: bench/large_answer.sh [lines=100000]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
lines=${1:-100000}
bin=${FFV_BIN:-build/release/ff-velmarr}

if [ -z "${FFV_BIN:-}" ]; then
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3} bench_build ff-velmarr
fi

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || bench_stop "$pid"; rm -rf "$dir"' EXIT

# The tables as the service makes them, and the lines, a tenth of a second
# apart, as the receiver stores them.
sqlite3 "$dir/db.sqlite" > /dev/null <<SQL
PRAGMA journal_mode = WAL;
CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER, message TEXT, timestamp DATETIME);
CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, stream_event_id INTEGER, message TEXT, timestamp DATETIME);
CREATE TABLE stream_events (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER, event INTEGER, timestamp DATETIME);
CREATE TABLE server_state_log (id INTEGER PRIMARY KEY AUTOINCREMENT, uptime DATETIME, downtime DATETIME);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $lines)
INSERT INTO logs (source_id, message, timestamp)
SELECT 1,
       printf('frame=%8d fps=25.0 q=28.0 size=%8dkB time=00:%02d:%02d.%02d bitrate=2048.0kbits/s speed=1.00x',
              i, i * 8, (i / 250) % 60, (i / 25) % 60, (i % 25) * 4),
       strftime('%Y-%m-%d %H:%M:%f+00:00', 'now', '-' || (($lines - i) / 10.0) || ' seconds')
FROM n;
SQL

port=$(bench_free_port)
cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"127.0.0.1:$port",
 "process":[],"profiles":[]}
JSON
"$bin" "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
bench_wait_http "$pid" "$port" 60

token=$(curl -s -X POST -u u:p "http://127.0.0.1:$port/api/auth")
echo "load average       $(bench_load) at the start"
echo "lines              $lines"
rss0=$(bench_rss_settled "$pid")
bench_peak_reset "$pid"
t0=$(bench_now)
code=$(curl -s -o "$dir/answer.json" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
  -d '{}' "http://127.0.0.1:$port/api/processes/1/log/-1")
t1=$(bench_now)
peak=$(bench_peak_kib "$pid")
rss1=$(bench_rss_settled "$pid")
[ "$code" = 201 ] || { echo "answer $code" >&2; exit 1; }
got=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$dir/answer.json")
[ "$got" = "$lines" ] || { echo "answer holds $got lines, not $lines" >&2; exit 1; }
echo "answer             $(stat -c %s "$dir/answer.json") bytes in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.2f", b - a }') s"
echo "rss before         $((rss0 / 1024)) MiB"
echo "peak rss growth    $(((peak - rss0) / 1024)) MiB ($((peak - rss0)) KiB)"
echo "rss after          $((rss1 / 1024)) MiB"
echo "load average       $(bench_load) at the end"
