#!/usr/bin/env bash
# The status route with no client connected: `streams` active streams, each
# child printing `rate` lines a second, and GET /api/v1/processes/status
# asked once every `gap` seconds (longer than the list's age limit, so each
# answer finds the list old and its children unread since the last request),
# then `burst` times back to back (the list still current). Reports the
# answer times in milliseconds (median and largest of each kind), and the
# service's own CPU over a 10-s quiet window before the first request. Several
# builds can be measured in one go, one after the other in alternating
# order, `runs` times each.
# Usage: bench/status_after_quiet.sh [streams=1000] [rate=1] [asks=10] [gap_s=2] [runs=1]
# FFV_BINS="name=path ..." chooses the builds (default: this tree's release
# build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
streams=${1:-1000}
rate=${2:-1}
asks=${3:-10}
gap=${4:-2}
runs=${5:-1}
burst=20
bins=${FFV_BINS:-}
bench_build ff-velmarr bench_line_emitter
[ -n "$bins" ] || bins=service=build/release/ff-velmarr
ulimit -n 16384

dir=$(mktemp -d)
pid=""
cleanup() {
  [ -z "$pid" ] || bench_stop "$pid"
  bench_kill_emitters "$dir" >/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# stats: median and largest of the numbers on standard input (seconds), in ms.
stats() { sort -g | awk '{ v[NR] = $1 } END { printf "%7.1f %7.1f", 1000 * v[int((NR + 1) / 2)], 1000 * v[NR] }'; }

# measure name bin: one round of the build; prints its row.
measure() {
  local name=$1 bin=$2 port url c0 c1 t0 t1 quiet fresh i
  rm -rf "$dir/run"
  mkdir -p "$dir/run"
  port=$(bench_free_port)
  bench_service_config "$dir/run" "$streams" "$rate" "127.0.0.1:$port" benchkey
  "$bin" "$dir/run/config.json" > "$dir/run/out.log" 2>&1 &
  pid=$!
  bench_wait_children "$pid" "$streams" 300
  bench_wait_http "$pid" "$port" 60
  sleep 8  # past the start-up's own work
  url="http://127.0.0.1:$port/api/v1/processes/status"
  c0=$(bench_cpu_ticks "$pid"); t0=$(bench_now)
  sleep 10
  c1=$(bench_cpu_ticks "$pid"); t1=$(bench_now)
  : > "$dir/quiet"; : > "$dir/fresh"
  for i in $(seq 1 "$asks"); do
    [ "$i" -eq 1 ] || sleep "$gap"
    curl -s -o /dev/null -w '%{time_total}\n' -H "api_key: benchkey" "$url" >> "$dir/quiet"
    for _ in $(seq 1 "$burst"); do
      curl -s -o /dev/null -w '%{time_total}\n' -H "api_key: benchkey" "$url" >> "$dir/fresh"
    done
  done
  quiet=$(stats < "$dir/quiet")
  fresh=$(stats < "$dir/fresh")
  printf "%-10s %8s %s   %s  %s\n" "$name" "$(bench_percent "$c0" "$c1" "$t0" "$t1")" \
    "$quiet" "$fresh" "$(bench_load)"
  bench_stop "$pid"
  pid=""
  bench_kill_emitters "$dir" >/dev/null
}

echo "$streams streams x $rate lines/s, no client; a request every ${gap} s, then $burst at once" >&2
printf "%-10s %8s %7s %7s   %7s %7s  %s\n" build idle_cpu% old_med old_max cur_med cur_max load
bench_alternate "$runs" "$bins" measure
