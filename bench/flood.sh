#!/usr/bin/env bash
# A child that writes as fast as it can, under the release service:
# 1. one stream running `seq 1 300000`: how long until every record of the
#    run (300 000 lines, the start line and the run's end) is stored in
#    SQLite, with no WebSocket client;
# 2. ffmpeg with -debug_ts (about 24 000 lines on stderr): its own run time
#    under the service against the same command alone, its output read as
#    fast as the reader can (to /dev/null).
# The target: everything stored within 5 s, ffmpeg under the service within
# 1.3x of its time alone.
# Usage: bench/flood.sh [lines=300000] [ffmpeg_seconds_of_video=120]
# FFV_BIN runs another build of the service, FFV_BENCH_PORT its port,
# FFV_SERVICE_ARGS its arguments after the configuration (-d: debug log);
# FFV_KEEP copies the scratch folder there at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
lines=${1:-300000}
video=${2:-120}
bin=${FFV_BIN:-build/release/ff-velmarr}
[ -n "${FFV_BIN:-}" ] || bench_build ff-velmarr
port=${FFV_BENCH_PORT:-$(bench_free_port)}

dir=$(mktemp -d)
svc=""
cleanup() {
  [ -z "$svc" ] || bench_stop "$svc"
  [ -z "${FFV_KEEP:-}" ] || cp -r "$dir" "$FFV_KEEP"
  rm -rf "$dir"
}
trap cleanup EXIT

# No white space or shell characters inside an argument: the same text
# serves the script below and the run alone.
ffmpeg_cmd="ffmpeg -nostdin -hide_banner -debug_ts -f lavfi -i testsrc=duration=$video:size=160x120:rate=25 -f null -"

# The one program both streams run: it notes its own run time in ms.
cat > "$dir/run.sh" <<SH
#!/bin/sh
s=\$(date +%s%N)
if [ "\$1" = seq ]; then seq 1 $lines; else $ffmpeg_cmd; fi
e=\$(date +%s%N)
echo \$(( (e - s) / 1000000 )) > "$dir/\$1.ms"
SH
chmod +x "$dir/run.sh"

cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"127.0.0.1:$port",
 "api_key":"benchkey","application":"$dir/run.sh",
 "process":[{"id":1,"name":"seq","profile":1,"is_active":false,"restart_time":-1},
            {"id":2,"name":"debug_ts","profile":2,"is_active":false,"restart_time":-1}],
 "profiles":[{"id":1,"profile":{"name":"seq","command":"seq"}},
             {"id":2,"profile":{"name":"debug_ts","command":"dts"}}]}
JSON

echo "machine load: $(bench_load) (other work on the machine shows in every timing)"
echo "service: $bin"
"$bin" "$dir/config.json" ${FFV_SERVICE_ARGS:-} > "$dir/service.log" 2>&1 &
svc=$!
bench_wait_http "$svc" "$port"

api() { curl -s -o /dev/null -X POST -H "api_key: benchkey" "http://127.0.0.1:$port/api/v1/processes/$1"; }
stored() { sqlite3 "$dir/db.sqlite" "SELECT COUNT(*) FROM logs WHERE source_id = $1"; }

# wait_stored id want limit_s: polls until `want` records of the stream are
# stored (or nothing new came for 10 s); prints the count and the seconds
# from t0 to the first poll that saw the final count.
wait_stored() {
  local id=$1 want=$2 limit=$3 n=0 last=-1 last_t t
  last_t=$(bench_now)
  while :; do
    n=$(stored "$id")
    t=$(bench_now)
    if [ "$n" != "$last" ]; then last=$n; last_t=$t; fi
    [ "$n" -ge "$want" ] && break
    awk -v a="$t" -v b="$last_t" -v l="$limit" 'BEGIN { exit !(a - b > l) }' && break
    sleep 0.05
  done
  awk -v n="$n" -v a="$last_t" -v b="$t0" 'BEGIN { printf "%d records, %.2f s\n", n, a - b }'
}

echo "== seq 1 $lines under the service (records stored, time from the start request)"
t0=$(bench_now)
api 1/start
wait_stored 1 $((lines + 2)) 10
echo "child's own run time: $(cat "$dir/seq.ms" 2>/dev/null || echo '?') ms"

echo "== ffmpeg -debug_ts ($video s of testsrc)"
s=$(date +%s%N)
$ffmpeg_cmd 2>"$dir/alone.txt"
e=$(date +%s%N)
want=$(tr '\r' '\n' < "$dir/alone.txt" | grep -c .)
alone=$(( (e - s) / 1000000 ))
echo "alone: $alone ms (stderr to a file)"
t0=$(bench_now)
api 2/start
for _ in $(seq 1 600); do [ -f "$dir/dts.ms" ] && break; sleep 0.05; done
under=$(cat "$dir/dts.ms" 2>/dev/null || echo 0)
echo "under the service: $under ms ($(awk -v u="$under" -v a="$alone" 'BEGIN { printf "%.2fx", u / a }') of alone)"
wait_stored 2 "$want" 10 | sed 's/^/stored: /'
echo "(lines ffmpeg writes: $want, the start line and the run's end come on top)"
