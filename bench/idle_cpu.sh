#!/usr/bin/env bash
# The service when nothing happens: `streams` inactive streams (default
# 1000; none runs a child), no client, for `window` seconds (default 60).
# Reports the service's own CPU over the window in percent of one core, its
# RSS and its threads, and the machine's load average beside them. Several
# builds can be measured in one go, one after the other in alternating
# order, `runs` times each.
# Usage: bench/idle_cpu.sh [streams=1000] [window_s=60] [runs=1]
# FFV_BINS="name=path ..." chooses the builds (default: this tree's release
# build).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
streams=${1:-1000}
window=${2:-60}
runs=${3:-1}
bins=${FFV_BINS:-}
if [ -z "$bins" ]; then
  bench_build ff-velmarr
  bins=service=build/release/ff-velmarr
fi

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || bench_stop "$pid"; rm -rf "$dir"' EXIT

list=""
for i in $(seq 1 "$streams"); do
  [ -n "$list" ] && list+=","
  list+="{\"id\":$i,\"name\":\"s$i\",\"profile\":1,\"is_active\":false}"
done

# measure name bin: one window of the build; prints its row.
measure() {
  local name=$1 bin=$2 port c0 c1 t0 t1
  rm -f "$dir"/db.sqlite*
  port=$(bench_free_port)
  cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"127.0.0.1:$port",
 "application":"/bin/true",
 "process":[$list],
 "profiles":[{"id":1,"profile":{"name":"idle","command":"-version"}}]}
JSON
  "$bin" "$dir/config.json" > "$dir/out.log" 2>&1 &
  pid=$!
  bench_wait_http "$pid" "$port" 120
  sleep 10  # past the start-up's own work
  c0=$(bench_cpu_ticks "$pid"); t0=$(bench_now)
  sleep "$window"
  c1=$(bench_cpu_ticks "$pid"); t1=$(bench_now)
  printf "%-10s %8s %9d %8d  %s\n" "$name" "$(bench_percent "$c0" "$c1" "$t0" "$t1")" \
    "$(bench_rss_kib "$pid")" "$(bench_threads "$pid")" "$(bench_load)"
  bench_stop "$pid"
  pid=""
}

echo "$streams inactive streams, no client, ${window}-s window" >&2
printf "%-10s %8s %9s %8s  %s\n" build cpu% rss_kib threads load
bench_alternate "$runs" "$bins" measure
