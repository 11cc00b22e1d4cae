#!/usr/bin/env bash
# Months of history: a database of N log lines (default 10 000 000) over 100
# streams and 30 days, with 200 sessions a stream and their reports, built
# with sqlite3 in the service's schema and stored form as a file from before
# the indexes. The release service starts on it (building the indexes, the
# VACUUM, the write-ahead log emptied), then the stream routes are timed
# over loopback, each beside the sqlite3 command line running the same
# statement on the same file: the last 100 lines of a busy and of a quiet
# stream, a text-filtered read, a session's report, a stream's events, and
# one stream's log clear while another stream is read and a live stream
# prints. Last, the retention deleting 27 of the 30 days (the service's own
# delete, in bench_history_retention, since the service's hourly job first
# runs an hour after start) while lines are stored and read, beside one
# sqlite3 DELETE on a copy.
# Usage: bench/history.sh        FFV_HISTORY_LINES=1000000 for a quicker run
# FFV_BIN runs another build of the service; FFV_BENCH_DIR keeps the files
# in that folder (default: a scratch folder removed at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
lines=${FFV_HISTORY_LINES:-10000000}
bin=${FFV_BIN:-build/release/ff-velmarr}
streams=100
sessions=200
days=30
busy=1 quiet=100 cleared=7 neighbour=8 cli_cleared=9 live=500
retention_days=3
runs=5
export TZ=UTC  # the stored texts carry +00:00, as the service writes them here

bench_build ff-velmarr bench_line_emitter bench_history_retention
if [ -n "${FFV_BENCH_DIR:-}" ]; then
  dir=$FFV_BENCH_DIR
  mkdir -p "$dir"
else
  dir=$(mktemp -d)
fi
pid="" poller=""
cleanup() {
  [ -z "$poller" ] || kill "$poller" 2>/dev/null || true
  [ -z "$pid" ] || bench_stop "$pid"
  bench_kill_emitters "$dir" >/dev/null
  [ -n "${FFV_BENCH_DIR:-}" ] || rm -rf "$dir"
}
trap cleanup EXIT
db=$dir/db.sqlite
rm -f "$db" "$db-wal" "$db-shm" "$dir/copy.sqlite"*

# --- The file. Line i (1..N) is stored at start + i * span / N, so ids
# follow time; stream 100 printed only on the first day (a tenth of its
# lines), the others share the rest in turn. ffmpeg's progress lines, with a
# segment opened now and then and a rare decoding error.
now=$(date +%s)
start=$((now - days * 86400))
span=$((days * 86400))
t0=$(bench_now)
sqlite3 "$db" > /dev/null <<SQL
PRAGMA journal_mode = OFF;
PRAGMA synchronous = OFF;
CREATE TABLE logs (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER, message TEXT, timestamp DATETIME);
CREATE TABLE reports (id INTEGER PRIMARY KEY AUTOINCREMENT, stream_event_id INTEGER, message TEXT, timestamp DATETIME);
CREATE TABLE stream_events (id INTEGER PRIMARY KEY AUTOINCREMENT, source_id INTEGER, event INTEGER, timestamp DATETIME);
CREATE TABLE server_state_log (id INTEGER PRIMARY KEY AUTOINCREMENT, uptime DATETIME, downtime DATETIME);
-- The stored form of a time: whole seconds, the fraction only when not
-- zero and without trailing zeros, then the offset.
WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < $lines),
t(i, secs, ms) AS (SELECT i, $start + i * $span / $lines, (i * $span * 1000 / $lines) % 1000 FROM c)
INSERT INTO logs (id, source_id, message, timestamp)
SELECT i,
  CASE WHEN i <= $lines / $days AND i % 10 = 0 THEN $quiet ELSE 1 + i % ($streams - 1) END,
  CASE
    WHEN i % 9973 = 0 THEN printf('[h264 @ 0x55d4%08x] error while decoding MB %d %d, bytestream -%d', i, i % 120, i % 68, 1 + i % 30)
    WHEN i % 397 = 0 THEN printf('[hls @ 0x55d4%08x] Opening ''/srv/media/s%d/seg_%06d.ts'' for writing', i, 1 + i % 99, i / 397)
    ELSE printf('frame=%6d fps= 25 q=28.0 size=%8dkB time=%s.%02d bitrate=%6.1fkbits/s speed=1.00x', (i / 99) % 1000000, (i / 40) % 10000000, time((i / 99) % 86400, 'unixepoch'), i % 100, 900 + (i % 400) / 3.0)
  END,
  strftime('%Y-%m-%d %H:%M:%S', secs, 'unixepoch') || CASE WHEN ms = 0 THEN '' ELSE '.' || rtrim(printf('%03d', ms), '0') END || '+00:00'
FROM t;
-- Session k of stream s: its start and, just before the next one, its end.
WITH RECURSIVE k(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM k WHERE n < $streams * $sessions * 2 - 1)
INSERT INTO stream_events (source_id, event, timestamp)
SELECT 1 + (n / 2) % $streams, 1 + n % 2,
  strftime('%Y-%m-%d %H:%M:%S', $start + ((n / 2) / $streams) * ($span / $sessions) + (n % 2) * ($span / $sessions - 60) + (n / 2) % $streams, 'unixepoch') || '+00:00'
FROM k;
-- Each end's report: the 100 lines before it.
WITH RECURSIVE r(n) AS (SELECT 0 UNION ALL SELECT n + 1 FROM r WHERE n < 99)
INSERT INTO reports (stream_event_id, message, timestamp)
SELECT e.id, printf('frame=%6d fps= 25 q=28.0 size=%8dkB speed=1.00x', e.id * 100 + r.n, e.id * 40 + r.n),
  strftime('%Y-%m-%d %H:%M:%S', substr(e.timestamp, 1, 19), printf('-%d seconds', 99 - r.n)) || '+00:00'
FROM stream_events e, r WHERE e.event = 2 ORDER BY e.id, r.n;
INSERT INTO server_state_log (uptime, downtime) VALUES (strftime('%Y-%m-%d %H:%M:%S', $start, 'unixepoch') || '+00:00', strftime('%Y-%m-%d %H:%M:%S', $now - 60, 'unixepoch') || '+00:00');
SQL
t1=$(bench_now)
mib() { awk -v b="$(stat -c %s "$1" 2>/dev/null || echo 0)" 'BEGIN { printf "%.1f MiB", b / 1048576 }'; }
echo "file: $lines lines, $((streams * sessions * 2)) events, $(sqlite3 "$db" 'SELECT COUNT(*) FROM reports') report lines, $(mib "$db"), built in $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.0f", b - a }') s"
echo "load before the service: $(bench_load)"

# --- The service: one live stream (the line emitter, 100 lines/s) beside
# the history's streams, which need no configuration to be read.
port=$(bench_free_port)
cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$db","listen":"127.0.0.1:$port","log_clear_time":0,
 "application":"$bench_emitter",
 "process":[{"id":$live,"name":"live","profile":1,"is_active":true,"restart_time":1}],
 "profiles":[{"id":1,"profile":{"name":"emitter","command":"$(bench_emitter_args "$dir" 100)"}}]}
JSON
t0=$(bench_now)
"$bin" "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
bench_wait_http "$pid" "$port" 3600
t1=$(bench_now)
echo "service start (indexes, VACUUM): $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.1f", b - a }') s; $(grep -o 'Creating indexes of the log history completed.*' "$dir/out.log" | head -1)"
echo "after start: file $(mib "$db"), write-ahead log $(mib "$db-wal")"
token=$(curl -s -u u:p -X POST "http://127.0.0.1:$port/api/auth/")
api="http://127.0.0.1:$port/api/processes"

# route method path [body]: the time of one request in ms (its answer to
# $dir/answer).
route() {
  curl -s -o "$dir/answer" -w '%{time_total}\n' -H "Authorization: Bearer $token" \
    -H 'Content-Type: application/json' -X "$1" ${3:+--data "$3"} "$api$2" |
    awk '{ printf "%.1f", $1 * 1000 }'
}
# cli sql [file]: the time of the statement in the sqlite3 command line, in
# ms, as its timer tells (without the start of the program).
cli() {
  printf '.timer on\n%s;\n' "$1" | sqlite3 "${2:-$db}" | awk '/^Run Time: real/ { t += $4 } END { printf "%.1f", t * 1000 }'
}
# median of the arguments.
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
# compare name method path body sql: the route's and the command line's
# median of $runs runs.
compare() {
  local name=$1 method=$2 path=$3 body=$4 sql=$5 r=() c=() i
  for i in $(seq 1 "$runs"); do r+=("$(route "$method" "$path" "$body")"); done
  for i in $(seq 1 "$runs"); do c+=("$(cli "$sql")"); done
  printf "%-34s %10s ms %10s ms   %s\n" "$name" "$(median "${r[@]}")" "$(median "${c[@]}")" \
    "$(sqlite3 "$db" "EXPLAIN QUERY PLAN $sql" | sed 's/^[^|]*|[^|]*|[^|]*|//' | tr '\n' ';')"
}
select_logs="SELECT id, source_id, message, timestamp FROM logs WHERE source_id ="
event=$(sqlite3 "$db" "SELECT MAX(id) FROM stream_events WHERE source_id = $busy AND event = 2")

echo
printf "%-34s %13s %13s   %s\n" "route (median of $runs)" "service" "sqlite3" "plan"
compare "last 100 lines, busy stream" POST "/$busy/log/100" '{}' \
  "$select_logs $busy ORDER BY id DESC LIMIT 100"
compare "last 100 lines, quiet stream" POST "/$quiet/log/100" '{}' \
  "$select_logs $quiet ORDER BY id DESC LIMIT 100"
compare "filtered read (few matches)" POST "/$busy/log/100" '{"filter":"error while decoding"}' \
  "$select_logs $busy AND message LIKE '%error while decoding%' ORDER BY id DESC LIMIT 100"
compare "a session's report" GET "/$event/reports" "" \
  "SELECT id, stream_event_id, message, timestamp FROM reports WHERE stream_event_id = $event ORDER BY timestamp"
compare "a stream's events" GET "/$busy/stream_events" "" \
  "SELECT id, source_id, event, timestamp FROM stream_events WHERE source_id = $busy ORDER BY timestamp DESC LIMIT 200"

# --- One stream's log clear while another stream is read and the live
# stream's lines are stored: the slowest read meanwhile, and how old the
# newest stored live line got.
: > "$dir/poll"
(
  while :; do
    a=$(route POST "/$neighbour/log/100" '{}')
    b=$(route GET "/$neighbour/stream_events" "")
    age=$(sqlite3 "$db" "SELECT (julianday('now') - julianday(substr(MAX(timestamp), 1, 19))) * 86400 FROM logs WHERE source_id = $live" 2>/dev/null || echo -1)
    echo "$a $b $age" >> "$dir/poll"
    sleep 0.1
  done
) &
poller=$!
sleep 1
n_cleared=$(sqlite3 "$db" "SELECT COUNT(*) FROM logs WHERE source_id = $cleared")
clear_ms=$(route DELETE "/$cleared/log/" "")
sleep 1
kill "$poller" 2>/dev/null || true
wait "$poller" 2>/dev/null || true
poller=""
n_cli=$(sqlite3 "$db" "SELECT COUNT(*) FROM logs WHERE source_id = $cli_cleared")
cli_ms=$(cli "DELETE FROM logs WHERE source_id = $cli_cleared")
awk -v n="$n_cleared" -v ms="$clear_ms" -v nc="$n_cli" -v cms="$cli_ms" '
  { if ($1 > r) r = $1; if ($2 > e) e = $2; if ($3 > a) a = $3; k++ }
  END {
    printf "\nlog clear of one stream (%d lines)  %s ms (sqlite3, another stream of %d lines: %s ms)\n", n, ms, nc, cms
    printf "  meanwhile, %d polls: slowest last-100 read %.1f ms, slowest events %.1f ms, newest live line at most %.1f s old\n", k, r, e, a
  }' "$dir/poll"

bench_stop "$pid"
pid=""
bench_kill_emitters "$dir" >/dev/null
echo "after the service stopped: file $(mib "$db"), write-ahead log $(mib "$db-wal")"

# --- Retention: the lines older than 3 days (27 of the 30) deleted, by the
# service's code on the file and by one sqlite3 statement on a copy.
cut=$(date -d "@$((now - retention_days * 86400))" '+%Y-%m-%d %H:%M:%S+00:00')
cp "$db" "$dir/copy.sqlite"
before=$(sqlite3 "$db" "SELECT COUNT(*) FROM logs")
echo
echo "retention of $retention_days days on $before lines (the service's delete, reading stream $neighbour):"
build/release/bench/bench_history_retention "$db" "$retention_days" "$neighbour" "$((live + 1))"
after=$(sqlite3 "$db" "SELECT COUNT(*) FROM logs WHERE source_id != $((live + 1))")
echo "  deleted $((before - after)) lines; write-ahead log after it $(mib "$db-wal")"
cli_ms=$(cli "DELETE FROM logs WHERE timestamp < '$cut'" "$dir/copy.sqlite")
echo "  sqlite3, one DELETE on a copy: $(awk -v ms="$cli_ms" 'BEGIN { printf "%.1f", ms / 1000 }') s, $(sqlite3 "$dir/copy.sqlite" 'SELECT COUNT(*) FROM logs') lines left"
echo
echo "load after: $(bench_load)"
