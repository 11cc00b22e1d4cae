#!/usr/bin/env bash
# The service's CPU per stored line against the floor's (bench/floor.cpp: one
# thread, epoll on the same pipes at the same 50-ms pace, the same table and
# index, batched transactions), side by side on the same emitter load, for
# each shape "streams x lines/s". The service runs with no client. For each
# run: the process's own CPU over the window (not its children's), the lines
# it stored per second, the microseconds of CPU per line written, and the
# ratio to the floor of the same round. Several service builds can be run in
# one go (say, the commit before a change and the change): their rounds
# alternate in order, so a load that comes and goes on the machine falls on
# each alike. The machine's load average is printed with every run.
# Usage: bench/floor_compare.sh [window_s=20] [runs=1] [shapes="100x100 1000x10 1000x1"]
# FFV_BINS="name=path ..." chooses the service builds (default: this tree's
# release build as "service").
# Each program runs on 4 cores of its own and its children on 2 others, the
# shape of a small box whose service is not crowded by the children's wakes
# (a service sizes its loops for the cores it may use). FFV_PIN=0, or a
# machine with fewer than 6 cores, runs everything unpinned.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
window=${1:-20}
runs=${2:-1}
shapes=${3:-"100x100 1000x10 1000x1"}
bins=${FFV_BINS:-service=build/release/ff-velmarr}

bench_build ff-velmarr bench_line_emitter bench_floor
floor_bin=build/release/bench/bench_floor
ulimit -n 16384

# The cores this script may use, in order: the first 4 for the program, the
# next 2 for its children.
read -r -a cpus <<< "$(python3 -c 'import os; print(*sorted(os.sched_getaffinity(0)))')"
prog_pin=()
child_cpus=""
if [ "${FFV_PIN:-1}" != 0 ] && [ "${#cpus[@]}" -ge 6 ]; then
  prog_pin=(taskset -c "${cpus[0]},${cpus[1]},${cpus[2]},${cpus[3]}")
  child_cpus="${cpus[4]},${cpus[5]}"
fi

dir=$(mktemp -d)
running=""
cleanup() {
  [ -z "$running" ] || bench_stop "$running"
  bench_kill_emitters "$dir" >/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT

# run_one name streams rate: runs one program on the load, prints its row.
run_one() {
  local name=$1 streams=$2 rate=$3 sub="$dir/$1-$2x$3" pid c0 c1 t0 t1 l0 l1 bin
  rm -rf "$sub"
  mkdir -p "$sub"
  if [ "$name" = floor ]; then
    "${prog_pin[@]}" "$floor_bin" "$sub/db.sqlite" "$streams" "$bench_emitter" $(bench_emitter_args "$dir" "$rate") \
      > "$sub/out.log" 2>&1 &
  else
    bin=${name#*=}
    name=${name%%=*}
    bench_service_config "$sub" "$streams" "$rate"
    "${prog_pin[@]}" "$bin" "$sub/config.json" > "$sub/out.log" 2>&1 &
  fi
  pid=$!
  running=$pid
  bench_wait_children "$pid" "$streams" 300
  # The children inherit the program's cores: they move to their own.
  if [ -n "$child_cpus" ]; then
    local child
    for child in $(pgrep -P "$pid"); do taskset -a -p -c "$child_cpus" "$child" > /dev/null; done
  fi
  # Past the start-up: every child has printed for a while, and the first
  # store of each program is behind it.
  sleep 8
  c0=$(bench_cpu_ticks "$pid"); t0=$(bench_now); l0=$(bench_stored_lines "$sub")
  sleep "$window"
  c1=$(bench_cpu_ticks "$pid"); t1=$(bench_now); l1=$(bench_stored_lines "$sub")
  local load rss
  load=$(bench_load)
  rss=$(bench_rss_kib "$pid")
  bench_stop "$pid"
  running=""
  bench_kill_emitters "$dir" >/dev/null
  awk -v name="$name" -v shape="${streams}x${rate}" -v c0="$c0" -v c1="$c1" -v t0="$t0" \
      -v t1="$t1" -v l0="$l0" -v l1="$l1" -v hz="$(getconf CLK_TCK)" -v load="$load" -v rss="$rss" \
      'BEGIN {
    cpu = (c1 - c0) / hz; secs = t1 - t0; lines = l1 - l0
    # Both store in 5-s batches, so the stored count moves in steps: the
    # CPU is counted against the lines the children wrote in the window,
    # and the stored rate shows that they were kept.
    split(shape, sr, "x")
    us = 1e6 * cpu / (sr[1] * sr[2] * secs)
    printf "%-8s %-12s %8.2f %10.0f %10.2f %9d  %s\n", shape, name, 100 * cpu / secs, lines / secs, us, rss, load
  }'
}

if [ -n "$child_cpus" ]; then
  echo "programs pinned to cores ${prog_pin[2]}, their children to $child_cpus" >&2
else
  echo "unpinned" >&2
fi
echo "window ${window} s, ${runs} run(s) per shape; columns: shape, program, CPU % of a core," \
  "lines stored/s, us of CPU per line, RSS KiB, load average (1 5 15 min) at the end" >&2
printf "%-8s %-12s %8s %10s %10s %9s  %s\n" shape program cpu% lines/s us/line rss_kib load
results="$dir/results"
: > "$results"
for shape in $shapes; do
  streams=${shape%x*}
  rate=${shape#*x}
  for run in $(seq 1 "$runs"); do
    # The order turns with every run: the floor first, then the builds;
    # the next run starts from the last.
    order=(floor $bins)
    if [ $((run % 2)) -eq 0 ]; then
      order=($(printf '%s\n' "${order[@]}" | tac))
    fi
    for prog in "${order[@]}"; do
      run_one "$prog" "$streams" "$rate" | tee -a "$results"
    done
  done
done

echo
echo "service / floor (us per line, mean over the runs of each shape):"
awk '{ key = $1 " " $2; sum[key] += $5; n[key]++; shapes[$1] = 1; progs[$2] = 1 }
  END {
    for (s in shapes) {
      f = sum[s " floor"] / n[s " floor"]
      for (p in progs) {
        if (p == "floor" || !((s " " p) in n)) continue
        printf "%-8s %-12s %6.2f us vs floor %6.2f us: %.2fx\n", s, p, sum[s " " p] / n[s " " p], f, (sum[s " " p] / n[s " " p]) / f
      }
    }
  }' "$results" | sort
