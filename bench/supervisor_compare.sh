#!/usr/bin/env bash
# The same load under supervisord and under the release service, one after
# the other: N children (default 100), each a line emitter printing R lines a
# second with one write per line (default 100, so 10 000 lines/s in all).
# supervisord (Debian's `supervisor`, our own instance in a scratch folder,
# not the system service) keeps each child's stdout and stderr in rotating
# files; the service stores every line in SQLite and pushes it to one
# WebSocket client on "/ws". For each, the supervisor process's own CPU
# (not its children's) over the window, its RSS, and the lines it kept per
# second. The target: the service at most 1/10 of supervisord's CPU, with an
# RSS under 60 MB.
# Usage: bench/supervisor_compare.sh [streams=100] [lines_per_second=100] [window_s=30]
# FFV_BENCH_PORT chooses the service's port (18451).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
streams=${1:-100}
rate=${2:-100}
window=${3:-30}
port=${FFV_BENCH_PORT:-18451}
# FFV_BIN runs another build of the service (say, one kept from before a
# change); the emitter and the client are this tree's.
bin=${FFV_BIN:-build/release/ff-velmarr}

if ! command -v supervisord >/dev/null; then
  source scripts/deps.sh
  ffv_install supervisor
fi
bench_build ff-velmarr bench_line_emitter bench_ws_clients
ulimit -n 4096

dir=$(mktemp -d)
sup="" svc="" client="" leftover=0
cleanup() {
  [ -z "$client" ] || bench_stop "$client" 1
  [ -z "$sup" ] || bench_stop "$sup"
  [ -z "$svc" ] || bench_stop "$svc"
  local n
  n=$(bench_kill_emitters "$dir")
  [ "$n" -eq 0 ] || echo "killed $n leftover bench_line_emitter processes" >&2
  rm -rf "$dir"
}
trap cleanup EXIT

# measure pid lines_command: CPU, RSS and kept lines per second of the
# process over the window; sets m_cpu, m_rss, m_lines.
measure() {
  local pid=$1 lines=$2 c0 c1 t0 t1 l0 l1
  c0=$(bench_cpu_ticks "$pid"); t0=$(bench_now); l0=$($lines)
  sleep "$window"
  c1=$(bench_cpu_ticks "$pid"); t1=$(bench_now); l1=$($lines)
  m_cpu=$(bench_percent "$c0" "$c1" "$t0" "$t1")
  m_rss=$(bench_rss_kib "$pid")
  m_lines=$(awk -v l0="$l0" -v l1="$l1" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.0f", (l1 - l0) / (t1 - t0) }')
}

# --- supervisord: one [program] per child, stdout and stderr each in a
# file rotated at 1 MB with 5 backups (a child writes about 10 KB/s).
mkdir "$dir/sup"
{
  cat <<CONF
[unix_http_server]
file=$dir/sup/supervisor.sock

[supervisord]
nodaemon=true
logfile=$dir/sup/supervisord.log
pidfile=$dir/sup/supervisord.pid
childlogdir=$dir/sup
minfds=4096

[rpcinterface:supervisor]
supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface

[supervisorctl]
serverurl=unix://$dir/sup/supervisor.sock
CONF
  for i in $(seq 1 "$streams"); do
    cat <<CONF

[program:s$i]
command=$bench_emitter $(bench_emitter_args "$dir" "$rate")
autostart=true
autorestart=true
startsecs=1
stdout_logfile=$dir/sup/s$i.out.log
stdout_logfile_maxbytes=1MB
stdout_logfile_backups=5
stderr_logfile=$dir/sup/s$i.err.log
stderr_logfile_maxbytes=1MB
stderr_logfile_backups=5
CONF
  done
} > "$dir/sup/supervisord.conf"
sup_lines() { cat "$dir"/sup/s*.out.log* | wc -l; }

echo "supervisord $(supervisord --version): $streams children x $rate lines/s, ${window}-s window" >&2
supervisord -c "$dir/sup/supervisord.conf" > "$dir/sup/console.log" 2>&1 &
sup=$!
bench_wait_children "$sup" "$streams"
sleep 3  # past every child's startsecs
measure "$sup" sup_lines
sup_cpu=$m_cpu sup_rss=$m_rss sup_lines=$m_lines sup_threads=$(bench_threads "$sup")
# Both stop their children on SIGTERM; what is left after that is counted.
bench_stop "$sup"
sup=""
sup_left=$(bench_kill_emitters "$dir")

# --- ff-velmarr: as bench/service_load.sh, with one push client reading.
mkdir "$dir/svc"
bench_service_config "$dir/svc" "$streams" "$rate" "127.0.0.1:$port" benchkey
svc_lines() { bench_stored_lines "$dir/svc"; }

echo "ff-velmarr ($bin): $streams streams x $rate lines/s, ${window}-s window, 1 WebSocket client" >&2
"$bin" "$dir/svc/config.json" > "$dir/svc/out.log" 2>&1 &
svc=$!
bench_wait_children "$svc" "$streams"
sleep 3  # let the first runs' start-up settle
# The client reads for the window plus a few seconds, so that it is
# connected throughout.
build/release/bench/bench_ws_clients 127.0.0.1 "$port" benchkey 1 "$((window + 2))" \
  > "$dir/svc/client.out" 2>&1 &
client=$!
until grep -q "clients connected" "$dir/svc/client.out" 2>/dev/null; do
  kill -0 "$client" 2>/dev/null || { cat "$dir/svc/client.out" "$dir/svc/out.log" >&2; exit 1; }
  sleep 0.1
done
measure "$svc" svc_lines
svc_cpu=$m_cpu svc_rss=$m_rss svc_lines=$m_lines svc_threads=$(bench_threads "$svc")
client_rc=0
wait "$client" || client_rc=$?
client=""
pushes=$(awk '/messages received/ {print $3}' "$dir/svc/client.out")
bench_stop "$svc"
svc=""
svc_left=$(bench_kill_emitters "$dir")

awk -v n="$streams" -v r="$rate" -v w="$window" \
    -v sc="$sup_cpu" -v sr="$sup_rss" -v sl="$sup_lines" -v st="$sup_threads" -v so="$sup_left" \
    -v fc="$svc_cpu" -v fr="$svc_rss" -v fl="$svc_lines" -v ft="$svc_threads" -v fo="$svc_left" \
    -v pushes="${pushes:-0}" -v crc="$client_rc" 'BEGIN {
  printf "load: %d children x %d lines/s (%d lines/s), %d-s window\n\n", n, r, n * r, w
  printf "%-28s %14s %14s\n", "", "supervisord", "ff-velmarr"
  printf "%-28s %14.2f %14.2f\n", "CPU (% of one core)", sc, fc
  printf "%-28s %14d %14d\n", "RSS (KiB)", sr, fr
  printf "%-28s %14d %14d\n", "threads", st, ft
  printf "%-28s %14d %14d\n", "lines kept per second", sl, fl
  printf "%-28s %14d %14d\n", "children left after stop", so, fo
  printf "\n"
  if (sc > 0 && fc > 0) {
    printf "CPU ratio ff-velmarr/supervisord  %.3f (1/%.1f)\n", fc / sc, sc / fc
  } else {
    printf "CPU ratio ff-velmarr/supervisord  n/a (a CPU figure is 0)\n"
  }
  printf "push messages read by the client  %d (client %s)\n", pushes, crc == 0 ? "ok" : "failed"
  cpu_ok = fc * 10 <= sc
  rss_ok = fr * 1024 < 60000000
  printf "target CPU <= 1/10 of supervisord %s\n", cpu_ok ? "holds" : "MISSED"
  printf "target RSS < 60 MB                %s\n", rss_ok ? "holds" : "MISSED"
  # supervisord runs on one thread: near a full core it starts to fall
  # behind, and its CPU figure then says less about the load.
  if (sc >= 90) printf "note: supervisord used %.0f%% of its one core\n", sc
  if (sl < 0.95 * n * r) printf "note: supervisord kept fewer lines than the children wrote\n"
  if (fl < 0.95 * n * r) printf "note: ff-velmarr stored fewer lines than the children wrote\n"
}'
