#!/usr/bin/env bash
# The all-lines answer of a long log: a database in the service's own schema
# holds `lines` lines (default 100 000) of one stream, ffmpeg status lines of
# about 100 bytes with their timestamps, and `others` lines (default none)
# of 99 other streams around them, so that the stream's lines stand in a
# large history; the release service answers POST /api/processes/1/log/-1
# over loopback. Reports the answer's size and time, beside the sqlite3
# command line reading the same rows of the same file, and the service's
# peak RSS growth while it wrote it (the kernel's VmHWM, set back just before
# the request) and its RSS once it has settled. The answer must cost a
# bounded piece of memory, whatever its size: a growth under 16 MB for
# 100 000 lines.
# Usage: bench/large_answer.sh [lines=100000] [others=0] [runs=3]
# FFV_BINS="name=path ..." answers with each of several builds in turn, on
# the same file, `runs` times each in alternating order (default: this
# tree's release build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
lines=${1:-100000}
others=${2:-0}
runs=${3:-3}
bins=${FFV_BINS:-${FFV_BIN:+service=$FFV_BIN}}
if [ -z "$bins" ]; then
  CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-3} bench_build ff-velmarr
  bins=service=build/release/ff-velmarr
fi

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || bench_stop "$pid"; rm -rf "$dir"' EXIT

# The tables as the service makes them, and the lines, a tenth of a second
# apart, as the receiver stores them; the other streams' lines are spread
# among the stream's own.
all=$((lines + others))
t0=$(bench_now)
sqlite3 "$dir/db.sqlite" > /dev/null <<SQL
PRAGMA journal_mode = WAL;
CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER, message TEXT, timestamp DATETIME);
CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, stream_event_id INTEGER, message TEXT, timestamp DATETIME);
CREATE TABLE stream_events (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER, event INTEGER, timestamp DATETIME);
CREATE TABLE server_state_log (id INTEGER PRIMARY KEY AUTOINCREMENT, uptime DATETIME, downtime DATETIME);
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < $all)
INSERT INTO logs (source_id, message, timestamp)
SELECT CASE WHEN $others = 0 OR i % ($all / $lines) = 0 THEN 1 ELSE 2 + i % 99 END,
       printf('frame=%8d fps=25.0 q=28.0 size=%8dkB time=00:%02d:%02d.%02d bitrate=2048.0kbits/s speed=1.00x',
              i, i * 8, (i / 250) % 60, (i / 25) % 60, (i % 25) * 4),
       strftime('%Y-%m-%d %H:%M:%f+00:00', 'now', '-' || (($all - i) / 10.0) || ' seconds')
FROM n;
SQL
t1=$(bench_now)
mine=$(sqlite3 "$dir/db.sqlite" "SELECT COUNT(*) FROM logs WHERE source_id = 1")
echo "file               $all lines, $mine of stream 1, built in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", b - a }') s"

# The same rows read by the sqlite3 command line, through the index the
# service makes at its first start (the first service run below).
cli() {
  printf '.timer on\n.output /dev/null\nSELECT id, source_id, message, timestamp FROM logs WHERE source_id = 1 ORDER BY id DESC LIMIT -1;\n' |
    sqlite3 "$dir/db.sqlite" 2>&1 | awk '/^Run Time: real/ { t += $4 } END { printf "%.2f", t }'
}

port=$(bench_free_port)
cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"127.0.0.1:$port",
 "process":[],"profiles":[]}
JSON

# answer name bin: one answer of the build; prints its row.
answer() {
  local name=$1 bin=$2 token rss0 rss1 peak code got t0 t1
  "$bin" "$dir/config.json" > "$dir/out.log" 2>&1 &
  pid=$!
  bench_wait_http "$pid" "$port" 600
  token=$(curl -s -X POST -u u:p "http://127.0.0.1:$port/api/auth")
  rss0=$(bench_rss_settled "$pid")
  bench_peak_reset "$pid"
  t0=$(bench_now)
  code=$(curl -s -o "$dir/answer.json" -w '%{http_code}' -X POST -H "Authorization: Bearer $token" \
    -d '{}' "http://127.0.0.1:$port/api/processes/1/log/-1")
  t1=$(bench_now)
  peak=$(bench_peak_kib "$pid")
  rss1=$(bench_rss_settled "$pid")
  bench_stop "$pid"
  pid=""
  [ "$code" = 201 ] || { echo "answer $code" >&2; exit 1; }
  got=$(python3 -c 'import json, sys; print(len(json.load(open(sys.argv[1]))))' "$dir/answer.json")
  [ "$got" = "$mine" ] || { echo "answer holds $got lines, not $mine" >&2; exit 1; }
  printf "%-10s %10d %8.2f %8.2f %10d %10d %10d  %s\n" "$name" "$(stat -c %s "$dir/answer.json")" \
    "$(awk -v a="$t0" -v b="$t1" 'BEGIN { print b - a }')" "$(cli)" \
    "$((rss0 / 1024))" "$(((peak - rss0) / 1024))" "$((rss1 / 1024))" "$(bench_load)"
}

echo "load average       $(bench_load) at the start"
printf "%-10s %10s %8s %8s %10s %10s %10s  %s\n" build bytes answer_s sqlite3_s rss_mib peak+_mib \
  after_mib load
bench_alternate "$runs" "$bins" answer
