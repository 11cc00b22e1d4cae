#!/usr/bin/env bash
# A parent following C child instances (default 10) on loopback, with N
# streams (default 100) placed on them in turn, each a line emitter printing
# R lines a second (default 10) on its child: every line reaches the parent
# over the child's live link and is stored and pushed there. Reports the
# parent's own CPU (percent of one core), its RSS and the lines it stored per
# second, and checks that it stored every line the children stored.
# Usage: bench/tree_load.sh [children=10] [streams=100] [lines_per_second=10] [window_s=40]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
children=${1:-10}
streams=${2:-100}
rate=${3:-10}
window=${4:-40}

bench_build ff-velmarr bench_line_emitter

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

root=$(mktemp -d)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do bench_stop "$p"; done
  bench_kill_emitters "$root/parent" >/dev/null
  rm -rf "$root"
}
trap cleanup EXIT

# The children: no streams of their own; the emitter is their application.
servers=""
for c in $(seq 1 "$children"); do
  dir=$root/child$c
  mkdir -p "$dir"
  port=$(free_port)
  cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"127.0.0.1:$port",
 "api_key":"bench-key-$c","application":"$bench_emitter"}
JSON
  build/release/ff-velmarr "$dir/config.json" > "$dir/out.log" 2>&1 &
  pids+=($!)
  [ -n "$servers" ] && servers+=","
  servers+="{\"id\":$c,\"name\":\"child$c\",\"ip\":\"127.0.0.1\",\"port\":$port,"
  servers+="\"api_key\":\"bench-key-$c\",\"application\":\"\",\"alternative_applications\":null}"
done

# The parent: every stream placed on a child, in turn. The emitter's last
# argument names the parent's folder, so that every emitter is found by it.
# A child knows a parent's stream by its command text alone, so streams with
# equal commands on one child would share one run there: each stream has a
# profile of its own, whose emitter runs for a length of its own (3600 s
# plus the stream's number).
pdir=$root/parent
mkdir -p "$pdir"
list=""
profiles=""
for i in $(seq 1 "$streams"); do
  [ -n "$list" ] && list+="," && profiles+=","
  list+="{\"id\":$i,\"name\":\"s$i\",\"profile\":$i,\"is_active\":true,\"restart_time\":1,"
  list+="\"server_id\":$(((i - 1) % children + 1))}"
  profiles+="{\"id\":$i,\"profile\":{\"name\":\"emitter$i\",\"command\":\"$rate $((3600 + i)) $pdir\"}}"
done
cat > "$pdir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$pdir/db.sqlite","listen":"127.0.0.1:0",
 "application":"$bench_emitter","process":[$list],
 "profiles":[$profiles],
 "servers":{"Servers":[$servers]}}
JSON
build/release/ff-velmarr "$pdir/config.json" > "$pdir/out.log" 2>&1 &
parent=$!
pids+=("$parent")

# Wait until every stream runs on its child.
deadline=$((SECONDS + 120))
while :; do
  n=$(pgrep -c -f -- "bench_line_emitter [0-9]+ [0-9]+ $pdir\$" || true)
  [ "$n" -ge "$streams" ] && break
  [ "$SECONDS" -lt "$deadline" ] || { echo "only $n of $streams streams up" >&2; exit 1; }
  sleep 0.5
done
sleep 8  # let the first lines' batches and the links settle

# Every line of the window: the lines keep their child's instants, so once
# the last ones are stored, the parent must hold exactly as many lines of
# the window as the children together.
stamp() { date '+%Y-%m-%d %H:%M:%S'; }
lines_between() {
  sqlite3 "$1/db.sqlite" "SELECT COUNT(*) FROM logs WHERE timestamp >= '$2' AND timestamp < '$3'"
}

c0=$(bench_cpu_ticks "$parent"); t0=$(bench_now); l0=$(bench_stored_lines "$pdir"); s0=$(stamp)
sleep "$window"
c1=$(bench_cpu_ticks "$parent"); t1=$(bench_now); l1=$(bench_stored_lines "$pdir"); s1=$(stamp)
rss=$(bench_rss_kib "$parent")
sleep 5
p=$(lines_between "$pdir" "$s0" "$s1")
m=0
for c in $(seq 1 "$children"); do m=$((m + $(lines_between "$root/child$c" "$s0" "$s1"))); done
awk -v c="$children" -v n="$streams" -v r="$rate" \
    -v cpu="$(bench_percent "$c0" "$c1" "$t0" "$t1")" -v rss="$rss" \
    -v hwm="$(awk '/^VmHWM/ {print $2}' "/proc/$parent/status")" -v m="$m" -v p="$p" \
    -v th="$(bench_threads "$parent")" -v l0="$l0" -v l1="$l1" -v t0="$t0" -v t1="$t1" 'BEGIN {
  printf "children           %d\n", c
  printf "streams            %d x %d lines/s (%d lines/s merged)\n", n, r, n * r
  printf "parent CPU         %s%% of one core\n", cpu
  printf "parent RSS         %d KiB (peak %d KiB)\n", rss, hwm
  printf "parent threads     %d\n", th
  printf "lines stored       %.0f per second on the parent\n", (l1 - l0) / (t1 - t0)
  printf "lines of window    %d stored on the children, %d on the parent\n", m, p
}'
