#!/usr/bin/env bash
# What comes from outside stays bounded: the release service against FIFOs
# in its file area, a kill -9 during an upload, a hostile child server
# (bench/hostile_child.py) and settings with ports out of range.
# 1. files: FIFOs named in token requests and swapped in under a token, held
#    for W seconds (default 12) by clients asking again and again; meanwhile
#    start, stop, the settings view and a login are timed, and the age of the
#    heartbeat row is sampled;
# 2. upload: one file stored, a second upload to its name (64 MiB declared,
#    8 MiB sent), kill -9, a restart: the old file and the folder are checked;
# 3. tree: a child whose state log and start answer 50 MiB (the start with
#    500), another whose start answers 200 with 50 MiB that is no JSON: the
#    parent's peak RSS over its settled RSS and its longest log line;
# 4. link: a 100 MiB push, then a message without an end: the WARN, the
#    redial, Online again, the RSS after 10 s against the RSS before, and
#    the slowest stream list answer (asked every 50 ms throughout);
# 5. settings: -5..10 and 70000..70010 answer 400, the file unchanged.
# Usage: bench/outside_edges.sh [window_s=12]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
window=${1:-12}

bench_build ff-velmarr bench_line_emitter

root=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  bench_kill_emitters "$root" >/dev/null
  rm -rf "$root"
}
trap cleanup EXIT
rc=0
fail() { echo "  FAIL: $*"; rc=1; }
ms() { awk -v t="$1" 'BEGIN { printf "%d", t * 1000 }'; }

# start_service dir: starts the service on dir/config.json, prints its pid.
start_service() {
  build/release/ff-velmarr "$1/config.json" >> "$1/out.log" 2>&1 &
  echo $!
}
login() { curl -s -m 5 -u u:p -X POST "http://127.0.0.1:$1/api/auth/"; }
# timed port token method path: the seconds one request took ("5" when no
# answer came within 5 s).
timed() {
  curl -s -m 5 -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $2" -X "$3" \
    "http://127.0.0.1:$1$4" || echo 5
}

echo "load average       $(bench_load) at the start (other builds share the machine)"

echo "== 1. FIFOs in the file area"
dir=$root/files
mkdir -p "$dir/area"
port=$(bench_free_port)
cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"127.0.0.1:$port",
 "directory_show":true,"working_directory":"$dir/area","directory":"$dir/area",
 "application":"$bench_emitter",
 "process":[{"id":1,"name":"s1","profile":1,"is_active":false,"restart_time":1}],
 "profiles":[{"id":1,"profile":{"name":"e","command":"$(bench_emitter_args "$root" 1)"}}]}
JSON
pid=$(start_service "$dir"); pids+=("$pid")
bench_wait_http "$pid" "$port" 60
tok=$(login "$port")
mkfifo "$dir/area/p0" "$dir/area/p1"
echo data > "$dir/area/swap.bin"
dl=$(curl -s -H "Authorization: Bearer $tok" \
  "http://127.0.0.1:$port/api/files/download?path=$dir/area/swap.bin" |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["token"])')
rm "$dir/area/swap.bin"; mkfifo "$dir/area/swap.bin"
fifo_urls=("/api/files/download?path=$dir/area/p0" "/api/files/download?path=$dir/area/p1"
  "/api/files/download/tmp/?token=$dl")
# heartbeat_age db seconds: the oldest the heartbeat row got, sampled every
# 200 ms for that long, in seconds with one decimal.
heartbeat_age() {
  python3 - "$1" "$2" <<'PY'
import datetime, sqlite3, sys, time
db, span = sys.argv[1], float(sys.argv[2])
oldest, end = 0.0, time.time() + span
while time.time() < end:
    c = sqlite3.connect(db, timeout=5)
    row = c.execute("SELECT downtime FROM server_state_log ORDER BY id DESC LIMIT 1").fetchone()
    c.close()
    text = row[0].replace(" ", "T", 1)
    head, _, rest = text.partition(".")
    if rest:  # at most six digits of the fraction for fromisoformat
        n = len(rest) - len(rest.lstrip("0123456789"))
        text = head + "." + rest[:min(n, 6)] + rest[n:]
    d = datetime.datetime.fromisoformat(text)
    oldest = max(oldest, (datetime.datetime.now(datetime.timezone.utc) - d).total_seconds())
    time.sleep(0.2)
print(f"{oldest:.1f}")
PY
}
# probe_window: for `window` seconds, times start, stop, the settings view
# and a login, and samples the age of the heartbeat row; sets worst (ms) and
# oldest (s).
probe_window() {
  heartbeat_age "$dir/db.sqlite" "$window" > "$dir/age" &
  local sampler=$! end=$((SECONDS + window)) t
  worst=0
  while [ "$SECONDS" -lt "$end" ]; do
    for t in "$(timed "$port" "$tok" POST /api/processes/1/start)" \
      "$(timed "$port" "$tok" POST /api/processes/1/stop)" \
      "$(timed "$port" "$tok" GET /api/settings/)" \
      "$(curl -s -m 5 -o /dev/null -w '%{time_total}' -u u:p -X POST "http://127.0.0.1:$port/api/auth/" || echo 5)"; do
      worst=$(awk -v a="$worst" -v b="$(ms "$t")" 'BEGIN { print (b > a ? b : a) }')
    done
    sleep 0.5
  done
  wait "$sampler"
  oldest=$(cat "$dir/age")
}
# The same without FIFOs, for comparison on this machine.
probe_window
echo "without FIFOs      routes slowest $worst ms, heartbeat row at most $oldest s old"
# Clients that keep asking for the FIFOs, two at a time each.
end=$((SECONDS + window))
for u in "${fifo_urls[@]}" "${fifo_urls[@]}"; do
  (while [ "$SECONDS" -lt "$end" ]; do
    curl -s -m 10 -o /dev/null -w '%{time_total} %{http_code}\n' \
      -H "Authorization: Bearer $tok" "http://127.0.0.1:$port$u" >> "$dir/fifo.times" || true
  done) &
done
probe_window
wait_start=$SECONDS
while [ "$(jobs -rp | wc -l)" -gt 0 ] && [ $((SECONDS - wait_start)) -lt 20 ]; do sleep 0.2; done
fifo_worst=$(awk '{ if ($1 > m) m = $1 } END { printf "%d", m * 1000 }' "$dir/fifo.times")
fifo_n=$(wc -l < "$dir/fifo.times")
fifo_500=$(awk '$2 == 500' "$dir/fifo.times" | wc -l)
echo "FIFO requests      $fifo_n answered, $fifo_500 with 500, slowest $fifo_worst ms"
echo "other routes       slowest $worst ms (start, stop, settings, login)"
echo "heartbeat row      at most $oldest s old"
[ "$worst" -lt 1000 ] || fail "a route took $worst ms"
awk -v a="$oldest" 'BEGIN { exit !(a <= 6) }' || fail "the heartbeat row was $oldest s old"
[ "$fifo_500" -eq "$fifo_n" ] || fail "not every FIFO request was refused"
refusal=$(curl -s -H "Authorization: Bearer $tok" "http://127.0.0.1:$port${fifo_urls[0]}")
echo "the refusal        $refusal"
for f in p0 p1 swap.bin; do (exec 3<> "$dir/area/$f") || true; done

echo "== 2. kill -9 during an upload"
curl -s -o /dev/null -H "Authorization: Bearer $tok" -F "path=$dir/area" \
  -F "file=@bench/hostile_child.py;filename=keep.bin" "http://127.0.0.1:$port/api/files/upload"
python3 - "$port" "$tok" "$dir/area" <<'PY' &
import socket, sys, time
port, tok, folder = int(sys.argv[1]), sys.argv[2], sys.argv[3]
b = "----benchboundary"
head = (f"--{b}\r\nContent-Disposition: form-data; name=\"path\"\r\n\r\n{folder}\r\n"
        f"--{b}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"keep.bin\"\r\n"
        "Content-Type: application/octet-stream\r\n\r\n").encode()
s = socket.create_connection(("127.0.0.1", port))
s.sendall((f"POST /api/files/upload HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer {tok}\r\n"
           f"Content-Type: multipart/form-data; boundary={b}\r\n"
           f"Content-Length: {64 << 20}\r\n\r\n").encode() + head)
for _ in range(8):
    s.sendall(b"u" * (1 << 20))
open(folder + "/../sent", "w").close()
time.sleep(60)
PY
sender=$!
until [ -e "$dir/sent" ]; do sleep 0.1; done
sleep 1
kill -9 "$pid"
kill "$sender" 2>/dev/null || true
pid=$(start_service "$dir"); pids+=("$pid")
bench_wait_http "$pid" "$port" 60
left=$(find "$dir/area" -name '.upload-*' | wc -l)
if cmp -s bench/hostile_child.py "$dir/area/keep.bin"; then kept=intact; else kept=changed; fi
echo "after the restart  keep.bin $kept, $left temporary files in the folder"
[ "$kept" = intact ] || fail "keep.bin changed"
[ "$left" -eq 0 ] || fail "$left temporary files left"
kill -9 "$pid"

echo "== 3. a child's 50 MiB answers"
tdir=$root/tree
mkdir -p "$tdir"
c1=$(bench_free_port); c2=$(bench_free_port)
python3 bench/hostile_child.py "$c1" 50 500 100 & pids+=($!)
python3 bench/hostile_child.py "$c2" 50 200 100 & pids+=($!)
pport=$(bench_free_port)
server() { echo "{\"id\":$1,\"name\":\"c$1\",\"ip\":\"127.0.0.1\",\"port\":$2,\"api_key\":\"k\",\"application\":\"\",\"alternative_applications\":null}"; }
cat > "$tdir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$tdir/db.sqlite","listen":"127.0.0.1:$pport",
 "application":"$bench_emitter",
 "process":[{"id":1,"name":"s1","profile":1,"is_active":false,"restart_time":1,"server_id":1},
            {"id":2,"name":"s2","profile":1,"is_active":false,"restart_time":1,"server_id":2}],
 "profiles":[{"id":1,"profile":{"name":"e","command":"$(bench_emitter_args "$root" 1)"}}],
 "servers":{"Servers":[$(server 1 "$c1"),$(server 2 "$c2")]}}
JSON
parent=$(start_service "$tdir"); pids+=("$parent")
bench_wait_http "$parent" "$pport" 60
ptok=$(login "$pport")
sleep 3
base=$(bench_rss_settled "$parent")
bench_peak_reset "$parent"
for i in 1 2 3; do
  timed "$pport" "$ptok" GET "/api/servers/1/logs?page=1&per_page=20" > /dev/null
  timed "$pport" "$ptok" POST /api/processes/1/start > /dev/null
  timed "$pport" "$ptok" POST /api/processes/2/start > /dev/null
  sleep 1
done
sleep 3
peak=$(bench_peak_kib "$parent")
longest=$(awk '{ if (length($0) > m) m = length($0) } END { print m + 0 }' "$tdir/out.log")
echo "parent RSS         $base KiB settled, peak $peak KiB (+$(((peak - base) / 1024)) MiB)"
echo "longest log line   $longest bytes"
[ $((peak - base)) -lt $((16 * 1024)) ] || fail "the peak grew by $(((peak - base) / 1024)) MiB"
[ "$longest" -le 8192 ] || fail "a log line of $longest bytes"
grep -m1 -o 'answer too large' "$tdir/out.log" > /dev/null || fail "no \"answer too large\" in the log"
timed "$pport" "$ptok" POST /api/processes/1/stop > /dev/null
timed "$pport" "$ptok" POST /api/processes/2/stop > /dev/null

echo "== 4. a child's live link: a 100 MiB push, then a message without an end"
online() {
  curl -s -m 5 -H "Authorization: Bearer $ptok" "http://127.0.0.1:$pport/api/servers/" |
    python3 -c 'import json,sys; print(sum(1 for s in json.load(sys.stdin) if s.get("status_code") == "Online"))'
}
# lister n: asks for the stream list n times, 50 ms apart, into list.times.
lister() {
  : > "$tdir/list.times"
  for i in $(seq 1 "$1"); do
    curl -s -o /dev/null -m 5 -w '%{time_total}\n' -H "Authorization: Bearer $ptok" \
      "http://127.0.0.1:$pport/api/processes/" >> "$tdir/list.times" || echo 5 >> "$tdir/list.times"
    sleep 0.05
  done
}
slowest_list() { awk '{ if ($1 > m) m = $1 } END { printf "%d", m * 1000 }' "$tdir/list.times"; }
# The same asking while nothing happens, for comparison on this machine.
lister 150
echo "quiet: stream list slowest $(slowest_list) ms"
for what in USR1 USR2; do
  warns0=$(grep -c 'failed to read message from server' "$tdir/out.log" || true)
  before=$(bench_rss_settled "$parent")
  lister 300 &
  lister=$!
  kill -"$what" "${pids[-3]}"  # the first child
  t0=$SECONDS
  until [ "$(grep -c 'failed to read message from server' "$tdir/out.log" || true)" -gt "$warns0" ]; do
    [ $((SECONDS - t0)) -lt 60 ] || break
    sleep 0.1
  done
  cut_s=$((SECONDS - t0))
  until [ "$(online)" -eq 2 ] || [ $((SECONDS - t0)) -ge 60 ]; do sleep 0.2; done
  up_s=$((SECONDS - t0))
  sleep 10
  after=$(bench_rss_kib "$parent")
  wait "$lister" || true
  slowest=$(slowest_list)
  echo "$what: cut after ${cut_s} s, both Online after ${up_s} s; RSS $before -> $after KiB 10 s later; stream list slowest $slowest ms"
  [ "$cut_s" -lt 60 ] || fail "$what: the link was not cut"
  [ $((after - before)) -lt $((16 * 1024)) ] || fail "$what: RSS +$(((after - before) / 1024)) MiB"
  [ "$slowest" -lt 100 ] || fail "$what: a stream list took $slowest ms"
done

echo "== 5. ports out of range"
view=$(curl -s -H "Authorization: Bearer $ptok" "http://127.0.0.1:$pport/api/settings/")
cp "$tdir/config.json" "$tdir/config.before"
for ports in '-5 10' '70000 70010'; do
  set -- $ports
  body=$(python3 -c 'import json,sys; v=json.loads(sys.argv[1]); v["auto_input"]={"started_port":int(sys.argv[2]),"ended_port":int(sys.argv[3])}; print(json.dumps(v))' "$view" "$1" "$2")
  code=$(curl -s -o "$tdir/answer" -w '%{http_code}' -H "Authorization: Bearer $ptok" \
    -H 'Content-Type: application/json' -d "$body" "http://127.0.0.1:$pport/api/settings/")
  if cmp -s "$tdir/config.json" "$tdir/config.before"; then same=unchanged; else same=changed; fi
  echo "$1..$2           $code $(cat "$tdir/answer" | tr -d '\n'); the file $same"
  [ "$code" = 400 ] || fail "$1..$2 answered $code"
  [ "$same" = unchanged ] || fail "$1..$2 changed the file"
done
echo "load average       $(bench_load) at the end"
exit $rc
