# Shared parts of the end-to-end benchmarks, sourced by them from the
# repository root (under `set -euo pipefail`): the release build, the
# service's configuration for the line-emitter load, and the readings of one
# process from /proc.

# bench_build target...: configures build/release and builds the targets.
bench_build() {
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build build/release --target "$@" >/dev/null
}

bench_emitter="$PWD/build/release/bench/bench_line_emitter"

# bench_emitter_args dir rate [more...]: the emitter's arguments, `rate` lines
# a second for `bench_emitter_seconds` (default an hour), then `more` (see
# line_emitter.cpp). The third one is ignored by the emitter; it carries the
# scratch folder so that every emitter of one run can be found by it.
bench_emitter_args() { echo "$2 ${bench_emitter_seconds:-3600} $1${3:+ ${*:3}}"; }

# bench_service_config dir streams rate [listen] [api_key] [more_args]: writes
# dir/config.json with `streams` active streams of one profile that runs the
# emitter at `rate` lines a second (and `more_args`), stored in dir/db.sqlite;
# each restarts `bench_restart_time` seconds after an exit (default 1).
bench_service_config() {
  local dir=$1 streams=$2 rate=$3 listen=${4:-127.0.0.1:0} key=${5:-} more=${6:-}
  local list="" i
  for i in $(seq 1 "$streams"); do
    [ -n "$list" ] && list+=","
    list+="{\"id\":$i,\"name\":\"s$i\",\"profile\":1,\"is_active\":true,\"restart_time\":${bench_restart_time:-1}}"
  done
  local api=""
  [ -n "$key" ] && api="\"api_key\":\"$key\","
  cat > "$dir/config.json" <<JSON
{"user":"u","password":"p","db_path":"$dir/db.sqlite","listen":"$listen",$api
 "application":"$bench_emitter",
 "process":[$list],
 "profiles":[{"id":1,"profile":{"name":"emitter","command":"$(bench_emitter_args "$dir" "$rate" $more)"}}]}
JSON
}

# bench_stored_lines dir: the id of the newest stored line (ids count up).
bench_stored_lines() { sqlite3 "$1/db.sqlite" "SELECT COALESCE(MAX(id),0) FROM logs"; }

# bench_cpu_ticks pid: user + system time of the process's own threads in
# clock ticks; its children's time is not in it. The fields are counted
# after the command name, which may hold spaces.
bench_cpu_ticks() { sed 's/^.*) //' "/proc/$1/stat" | awk '{print $12 + $13}'; }

bench_now() { date +%s.%N; }

# bench_percent ticks0 ticks1 time0 time1: CPU in percent of one core.
bench_percent() {
  awk -v c0="$1" -v c1="$2" -v t0="$3" -v t1="$4" -v hz="$(getconf CLK_TCK)" \
    'BEGIN { printf "%.2f", 100 * (c1 - c0) / hz / (t1 - t0) }'
}

bench_rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
bench_threads() { awk '/^Threads/ {print $2}' "/proc/$1/status"; }

# bench_wait_children pid count [timeout_s=60]: waits until the process has
# `count` emitter children, or fails when it exits or the time is up.
bench_wait_children() {
  local pid=$1 want=$2 deadline=$((SECONDS + ${3:-60})) n
  while :; do
    kill -0 "$pid" 2>/dev/null || { echo "process $pid ended before its children were up" >&2; return 1; }
    n=$(pgrep -c -P "$pid" -f bench_line_emitter || true)
    [ "$n" -ge "$want" ] && return 0
    [ "$SECONDS" -lt "$deadline" ] || { echo "only $n of $want children up after ${3:-60} s" >&2; return 1; }
    sleep 0.2
  done
}

# bench_kill_emitters dir: kills the emitters still running for the scratch
# folder dir (see bench_emitter_args) and prints how many there were.
bench_kill_emitters() {
  local pids
  pids=$(pgrep -f -- "bench_line_emitter [0-9]+ [0-9]+ $1( |\$)" || true)
  [ -z "$pids" ] || kill -9 $pids 2>/dev/null || true
  echo $pids | wc -w
}

# bench_stop pid [grace_s=15]: SIGTERM, then SIGKILL after the grace time.
bench_stop() {
  local pid=$1 deadline=$((SECONDS + ${2:-15}))
  kill "$pid" 2>/dev/null || return 0
  while kill -0 "$pid" 2>/dev/null && [ "$SECONDS" -lt "$deadline" ]; do sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# bench_free_port: a TCP port on loopback that nothing listens on now (other
# benchmarks may run beside this one, so no fixed number).
bench_free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# bench_wait_http pid port [timeout_s=30]: waits until the service answers
# HTTP on the port, or fails when it exits or the time is up.
bench_wait_http() {
  local pid=$1 port=$2 deadline=$((SECONDS + ${3:-30}))
  until curl -s -o /dev/null "http://127.0.0.1:$port/"; do
    kill -0 "$pid" 2>/dev/null || { echo "process $pid ended before it listened" >&2; return 1; }
    [ "$SECONDS" -lt "$deadline" ] || { echo "no HTTP on port $port after ${3:-30} s" >&2; return 1; }
    sleep 0.1
  done
}

# bench_load: the machine's 1-, 5- and 15-minute load averages (other work
# on the machine shows in every timing).
bench_load() { cut -d' ' -f1-3 /proc/loadavg; }

# bench_peak_reset pid / bench_peak_kib pid: the kernel's peak RSS of the
# process (VmHWM), set back to its current RSS by the reset; no sampling gap
# can miss a short peak.
bench_peak_reset() { echo 5 > "/proc/$1/clear_refs"; }
bench_peak_kib() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }

# bench_rss_settled pid [timeout_s=30]: waits until the RSS of the process
# stays within 256 KiB for 3 s in a row (or the time is up), then prints it.
bench_rss_settled() {
  local pid=$1 deadline=$((SECONDS + ${2:-30})) lo hi r i
  while :; do
    lo=$(bench_rss_kib "$pid"); hi=$lo
    for i in $(seq 1 30); do
      sleep 0.1
      r=$(bench_rss_kib "$pid")
      [ "$r" -lt "$lo" ] && lo=$r
      [ "$r" -gt "$hi" ] && hi=$r
    done
    if [ $((hi - lo)) -le 256 ] || [ "$SECONDS" -ge "$deadline" ]; then echo "$r"; return 0; fi
  done
}

# bench_alternate runs "name=path ..." fn: calls `fn name path` for each
# build, `runs` times over, in the reverse order every other time, so that
# a load that comes and goes on the machine falls on each build alike.
bench_alternate() {
  local runs=$1 fn=$3 run b
  local -a order
  for run in $(seq 1 "$runs"); do
    read -r -a order <<< "$2"
    if [ $((run % 2)) -eq 0 ]; then
      mapfile -t order < <(printf '%s\n' "${order[@]}" | tac)
    fi
    for b in "${order[@]}"; do
      "$fn" "${b%%=*}" "${b#*=}"
    done
  done
}
