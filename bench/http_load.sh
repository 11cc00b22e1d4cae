#!/usr/bin/env bash
# Answers under a crowd: the release service with S streams (default 50),
# each a line emitter printing R lines a second (default 20) for the run,
# takes wrk's 500 connections (4 threads, 5-s timeout) spread over twelve GET
# routes: the stream lists, one stream and its state, its events (a database
# query), the profiles, the triggers, the servers, the settings, the uptime
# and the web UI's shell. Then each route alone under the same crowd, with
# no stream, to tell which routes wait and why. For every run: the rate,
# errors, latency percentiles and the answers over 250 ms and over 1 s;
# at the end, whether every line the children printed was stored once.
# The target: no error, p99 under 250 ms and no answer over 1 s.
# Usage: bench/http_load.sh [seconds=30] [streams=50] [lines_per_second=20] [connections=500]
# FFV_BIN runs another build of the service; FFV_SERVER_CPUS and
# FFV_WRK_CPUS (taskset lists) keep the two apart.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
secs=${1:-30}
streams=${2:-50}
rate=${3:-20}
conns=${4:-500}
bin=${FFV_BIN:-build/release/ff-velmarr}
command -v wrk >/dev/null || { echo "needs: apt-get install wrk" >&2; exit 1; }
bench_build ff-velmarr bench_line_emitter
srv_cpus=(); wrk_cpus=()
[ -z "${FFV_SERVER_CPUS:-}" ] || srv_cpus=(taskset -c "$FFV_SERVER_CPUS")
[ -z "${FFV_WRK_CPUS:-}" ] || wrk_cpus=(taskset -c "$FFV_WRK_CPUS")
ulimit -n 8192

dir=$(mktemp -d)
svc=""
cleanup() {
  [ -z "$svc" ] || bench_stop "$svc"
  bench_kill_emitters "$dir" > /dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# The children print for the mix and then end (no restart), so that what
# they printed is known and can be looked for in the database.
emit_secs=$((secs + 15))
bench_emitter_seconds=$emit_secs bench_restart_time=-1 \
  bench_service_config "$dir" "$streams" "$rate" "127.0.0.1:0" benchkey

# start_service: starts it on a free port with the configuration in $dir,
# waits until it answers and fetches a login token.
start_service() {
  port=$(bench_free_port)
  sed -i "s/\"listen\":\"[^\"]*\"/\"listen\":\"127.0.0.1:$port\"/" "$dir/config.json"
  "${srv_cpus[@]}" "$bin" "$dir/config.json" > "$dir/out.log" 2>&1 &
  svc=$!
  bench_wait_http "$svc" "$port"
  token=$(curl -s -u u:p -X POST "http://127.0.0.1:$port/api/auth/")
}

# The routes of the mix: the web UI's ones with the login token, the
# machine API's with the key.
routes=(
  "/api/processes/"
  "/api/v1/processes/"
  "/api/v1/processes/status"
  "/api/v1/processes/1"
  "/api/v1/processes/1/status"
  "/api/processes/1/stream_events"
  "/api/profiles/"
  "/api/triggers/list"
  "/api/servers/"
  "/api/settings/"
  "/api/system/uptime"
  "/"
)

# mix.lua: each connection takes the routes in turn, from its own start;
# the summary counts the answers over 250 ms and over 1 s.
write_lua() {
  local list="" r
  for r in "$@"; do list+="\"$r\","; done
  cat > "$dir/mix.lua" <<LUA
local routes = {$list}
local token = "$token"
local n = 0
function setup(thread) thread:set("first", math.random(#routes)) end
function init(args) n = first end
function request()
  n = n % #routes + 1
  local path = routes[n]
  local h = {}
  if path:find("^/api/v1/") then h["api_key"] = "benchkey" else h["Authorization"] = "Bearer " .. token end
  return wrk.format("GET", path, h)
end
function done(summary, latency, requests)
  local over250, over1s = 0, 0
  for i = 1, #latency do
    local v, c = latency(i)
    if v > 250000 then over250 = over250 + c end
    if v > 1000000 then over1s = over1s + c end
  end
  local e = summary.errors
  io.write(string.format("  %.0f req/s, errors connect %d read %d write %d status %d timeout %d\n",
    summary.requests / (summary.duration / 1e6), e.connect, e.read, e.write, e.status, e.timeout))
  io.write(string.format("  latency p50 %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms; over 250 ms %d, over 1 s %d\n",
    latency:percentile(50) / 1000, latency:percentile(90) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000, over250, over1s))
end
LUA
}

# kernel_counters: the machine's listen queue overflows and drops and its
# SYN retransmits (a full accept queue shows as a 1-s or 3-s answer).
kernel_counters() {
  nstat -az TcpExtListenOverflows TcpExtListenDrops TcpExtTCPSynRetrans 2>/dev/null \
    | awk '/^TcpExt/ {printf "%s ", $2}'
}

run_wrk() {
  local t=$1 c=$2 k0 k1
  shift 2
  write_lua "$@"
  k0=$(kernel_counters)
  "${wrk_cpus[@]}" wrk -t4 -c"$c" -d"${t}s" --timeout 5s -s "$dir/mix.lua" "http://127.0.0.1:$port" \
    | grep -E '^  [0-9]|^  latency'
  k1=$(kernel_counters)
  [ -z "$k0" ] || awk -v a="$k0" -v b="$k1" 'BEGIN { split(a, x); split(b, y)
    printf "  kernel: listen overflows %d, listen drops %d, SYN retransmits %d (whole machine)\n",
      y[1] - x[1], y[2] - x[2], y[3] - x[3] }'
}

echo "machine load before: $(bench_load) (other work on the machine shows in every timing)"
echo "service: $bin${FFV_SERVER_CPUS:+ on cpus $FFV_SERVER_CPUS}${FFV_WRK_CPUS:+, wrk on cpus $FFV_WRK_CPUS}"
start_service
bench_wait_children "$svc" "$streams"
sleep 2
echo "== the mix of ${#routes[@]} routes, $conns connections, ${secs} s, beside $streams streams x $rate lines/s"
c0=$(bench_cpu_ticks "$svc"); t0=$(bench_now)
run_wrk "$secs" "$conns" "${routes[@]}"
c1=$(bench_cpu_ticks "$svc"); t1=$(bench_now)
echo "  service CPU $(bench_percent "$c0" "$c1" "$t0" "$t1")% of one core"

# Every line stored once: each child printed rate x emit_secs numbered lines.
left=$(( emit_secs - secs + 5 ))
for _ in $(seq 1 $((left * 10 + 300))); do
  [ "$(pgrep -c -P "$svc" -f bench_line_emitter || true)" -eq 0 ] && break
  sleep 0.1
done
sleep 2
want=$((rate * emit_secs))
sqlite3 "$dir/db.sqlite" "SELECT source_id, COUNT(*), COUNT(DISTINCT message) FROM logs
  WHERE message LIKE 'frame=%' GROUP BY source_id" > "$dir/lines.txt"
awk -F'|' -v want="$want" -v n="$streams" '
  { s++; if ($2 != want || $3 != want) bad++ ; total += $2 }
  END { printf "  lines stored: %d in %d streams (%d each expected), %s\n", total, s, want,
        (s == n && bad == 0) ? "every line once" : bad + (n - s) " streams short or doubled" }' "$dir/lines.txt"
bench_stop "$svc"
svc=""

# Each route alone, 500 connections, no stream.
rm -f "$dir"/db.sqlite*
bench_service_config "$dir" 0 "$rate" "127.0.0.1:0" benchkey
start_service
for r in "/api/processes/" "/api/profiles/" "/api/triggers/list" "/api/settings/" "/"; do
  echo "== $r alone, $conns connections, 10 s, no stream"
  run_wrk 10 "$conns" "$r"
done
echo "machine load after: $(bench_load)"
