#!/usr/bin/env bash
# End-to-end load: the release service with N streams (default 100), each a
# tiny line emitter printing R lines a second (default 100, so 10 000 lines/s
# in all), with storage, the log pushes and the stream-list push running.
# Reports the service's own CPU (percent of one core) and RSS over a window.
# Usage: bench/service_load.sh [streams=100] [lines_per_second=100] [window_s=40]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
streams=${1:-100}
rate=${2:-100}
window=${3:-40}

bench_build ff-velmarr bench_line_emitter

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || bench_stop "$pid"; bench_kill_emitters "$dir" >/dev/null; rm -rf "$dir"' EXIT
bench_service_config "$dir" "$streams" "$rate"
build/release/ff-velmarr "$dir/config.json" > "$dir/out.log" 2>&1 &
pid=$!
bench_wait_children "$pid" "$streams"
sleep 3  # let the first runs' start-up settle

c0=$(bench_cpu_ticks "$pid"); t0=$(bench_now); l0=$(bench_stored_lines "$dir")
sleep "$window"
c1=$(bench_cpu_ticks "$pid"); t1=$(bench_now); l1=$(bench_stored_lines "$dir")
awk -v n="$streams" -v r="$rate" -v cpu="$(bench_percent "$c0" "$c1" "$t0" "$t1")" \
    -v rss="$(bench_rss_kib "$pid")" -v th="$(bench_threads "$pid")" \
    -v l0="$l0" -v l1="$l1" -v t0="$t0" -v t1="$t1" 'BEGIN {
  printf "streams            %d x %d lines/s\n", n, r
  printf "service CPU        %s%% of one core\n", cpu
  printf "RSS                %d KiB\n", rss
  printf "threads            %d\n", th
  printf "lines stored       %.0f per second\n", (l1 - l0) / (t1 - t0)
}'
