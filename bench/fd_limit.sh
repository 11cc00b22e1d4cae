#!/usr/bin/env bash
# Descriptor limits: the release service with N active streams (default
# 1000), each a line emitter printing one line a second, under the
# descriptor limit it inherits, or under NOFILE when given ("N" for soft and
# hard, or "SOFT:HARD"; the service raises its soft limit to the hard one).
# 1. start-up: waits until the count of running children stops changing;
#    each stream either runs or failed its start with a clear error;
# 2. the API answers (the status route, one request at a time);
# 3. a storm of C idle connections (default 400) held for W seconds (default
#    20) while the API is asked once a second: the service stays up, and its
#    log grows by no more than a few lines a second while connections are
#    refused (and its CPU stays low);
# 4. afterwards the API answers again.
# Usage: bench/fd_limit.sh [streams=1000] [nofile=] [connections=400] [window_s=20]
#   (bench_restart_time=S sets the streams' restart time, default 1 s;
#   bench_emitter_seconds=S makes every run end after S s, default an hour)
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
streams=${1:-1000}
nofile=${2:-}
conns=${3:-400}
window=${4:-20}
max_log_rate=5 # lines a second, beside the request log

bench_build ff-velmarr bench_line_emitter

dir=$(mktemp -d)
pid=""
storm=""
trap '[ -z "$storm" ] || kill "$storm" 2>/dev/null; [ -z "$pid" ] || bench_stop "$pid"; bench_kill_emitters "$dir" >/dev/null; [ -z "${BENCH_KEEP_LOG:-}" ] || cp "$dir/out.log" "$BENCH_KEEP_LOG"; rm -rf "$dir"' EXIT
port=$(bench_free_port)
bench_service_config "$dir" "$streams" 1 "127.0.0.1:$port" benchkey
limit=()
case "$nofile" in
  "") ;;
  *:*) limit=(prlimit "--nofile=$nofile") ;;
  *) limit=(prlimit "--nofile=$nofile:$nofile") ;;
esac
"${limit[@]}" build/release/ff-velmarr "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
rc=0
fail() { echo "  FAIL: $*"; rc=1; }
alive() { kill -0 "$pid" 2>/dev/null; }
children() { pgrep -c -P "$pid" -f bench_line_emitter || true; }
fds() { ls "/proc/$pid/fd" 2>/dev/null | wc -l; }
status_url="http://127.0.0.1:$port/api/v1/processes/status"
# api_probe: the HTTP code of one status request (000: no answer in 5 s)
api_probe() { curl -s -m 5 -o "$dir/status.json" -w '%{http_code}' -H "api_key: benchkey" "$status_url" || true; }

echo "load average       $(bench_load) at the start"
bench_wait_http "$pid" "$port" 60
echo "descriptor limit   $(awk '/Max open files/ {print $4 " soft, " $5 " hard"}' "/proc/$pid/limits")"

echo "== start-up of $streams streams"
t0=$SECONDS
last=-1; same_since=$SECONDS
# Runs that end each second never settle: their start-up is given 30 s.
settle_max=180
[ -z "${bench_emitter_seconds:-}" ] || settle_max=30
while [ $((SECONDS - same_since)) -lt 5 ] && [ $((SECONDS - t0)) -lt "$settle_max" ]; do
  alive || break
  n=$(children)
  [ "$n" -eq "$last" ] || { last=$n; same_since=$SECONDS; }
  sleep 0.5
done
alive || { fail "the service ended during start-up"; tail -20 "$dir/out.log"; exit 1; }
running=$(children)
echo "running            $running of $streams after $((SECONDS - t0)) s"
echo "service            $(fds) descriptors open, RSS $(bench_rss_kib "$pid") KiB, $(bench_threads "$pid") threads"
failed=$(grep "failed to execute action" "$dir/out.log" | grep -c "too many open files" || true)
echo "start errors       $failed start failures naming \"too many open files\"; the log's lines about descriptors:"
grep -i "too many open files\|descriptor" "$dir/out.log" | sed -E 's/^[^]]*\] //; s/name: "[^"]*"/name: …/; s/[0-9]+/N/g' \
  | sort | uniq -c | sort -rn | head -5 || true
# (a stream between two runs is neither)
[ -n "${bench_emitter_seconds:-}" ] || [ "$running" -eq "$streams" ] || [ "$failed" -gt 0 ] || fail "$((streams - running)) streams neither run nor reported a start error"

echo "== API"
alive || { fail "the service ended"; tail -20 "$dir/out.log"; exit 1; }
# the service may have no descriptor to spare at a given moment: it must
# answer within 10 s
tries=0
until code=$(api_probe); tries=$((tries + 1)); [ "$code" = 200 ] || [ "$tries" -ge 10 ]; do sleep 1; done
states=$(python3 -c 'import json,sys,collections; d=json.load(open(sys.argv[1])); print(len(d))' "$dir/status.json" 2>/dev/null || echo "?")
echo "status route       HTTP $code at try $tries, $states streams listed"
[ "$code" = 200 ] || fail "the status route answered $code"

echo "== $conns idle connections held for $window s, the API asked once a second"
l0=$(wc -l < "$dir/out.log"); r0=$(grep -c '"GET \|"POST ' "$dir/out.log" || true)
c0=$(bench_cpu_ticks "$pid"); t0=$(bench_now)
python3 - "$port" "$conns" "$((window + 2))" <<'PY' &
import socket, sys, time
port, n, hold = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
socks = []
for _ in range(n):
    s = socket.socket()
    s.setblocking(False)
    try: s.connect(("127.0.0.1", port))
    except BlockingIOError: pass
    except OSError: continue
    socks.append(s)
time.sleep(hold)
PY
storm=$!
ok=0; refused=0
for _ in $(seq 1 "$window"); do
  code=$(api_probe)
  [ "$code" = 200 ] && ok=$((ok + 1)) || refused=$((refused + 1))
  sleep 1
done
c1=$(bench_cpu_ticks "$pid"); t1=$(bench_now)
l1=$(wc -l < "$dir/out.log"); r1=$(grep -c '"GET \|"POST ' "$dir/out.log" || true)
alive || fail "the service ended during the storm"
wait "$storm" 2>/dev/null || true; storm=""
fds_storm=$(fds)
awk -v l="$((l1 - l0))" -v r="$((r1 - r0))" -v t0="$t0" -v t1="$t1" -v ok="$ok" -v no="$refused" \
    -v cpu="$(bench_percent "$c0" "$c1" "$t0" "$t1")" 'BEGIN {
  printf "API probes         %d answered, %d not\n", ok, no
  printf "service log        %.1f lines/s, %.1f of them beside the request log\n", l / (t1 - t0), (l - r) / (t1 - t0)
  printf "service CPU        %s%% of one core\n", cpu
}'
rate=$(awk -v l="$((l1 - l0 - (r1 - r0)))" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%d", l / (t1 - t0) + 0.5 }')
[ "$rate" -le "$max_log_rate" ] || fail "the log grew by $rate lines a second (at most $max_log_rate)"
echo "log lines of the window, beside the request log:"
sed -n "$((l0 + 1)),${l1}p" "$dir/out.log" | grep -v '"GET \|"POST ' | sed -E 's/^[^]]*\] //; s/[0-9]+/N/g' \
  | sort | uniq -c | sort -rn | head -8 || true

echo "== after the storm"
tries=0
until code=$(api_probe); tries=$((tries + 1)); [ "$code" = 200 ] || [ "$tries" -ge 10 ]; do sleep 1; done
echo "status route       HTTP $code at try $tries; $(children) streams running; $(fds) descriptors open"
[ "$code" = 200 ] || fail "the status route answered $code after the storm"
alive || fail "the service ended"
echo "load average       $(bench_load) at the end"
[ "$rc" -eq 0 ] && echo "PASS" || echo "FAIL"
exit "$rc"
