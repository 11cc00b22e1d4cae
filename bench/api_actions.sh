#!/usr/bin/env bash
# Action latency: the release service with S active streams (default 200),
# each a line emitter printing R lines a second (default 10), on the default
# stream loops; then rounds of stop, start and restart asked over /api/v1 on
# loopback, each timed until the stream's loop began it (the service runs
# with its debug log) and until the status route showed it (see
# bench/api_actions.cpp). Prints the machine's load beside the figures:
# other work on the machine shows in every timing.
# Usage: bench/api_actions.sh [streams=200] [rounds=50] [lines_per_second=10]
# FFV_BIN runs another build of the service (say, one kept from before a
# change).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
streams=${1:-200}
rounds=${2:-50}
rate=${3:-10}

bin=${FFV_BIN:-build/release/ff-velmarr}
if [ -z "${FFV_BIN:-}" ]; then
  bench_build ff-velmarr bench_line_emitter bench_api_actions
else
  bench_build bench_line_emitter bench_api_actions
fi

dir=$(mktemp -d)
pid=""
trap '[ -z "$pid" ] || bench_stop "$pid"; bench_kill_emitters "$dir" >/dev/null; rm -rf "$dir"' EXIT
port=$(bench_free_port)
bench_service_config "$dir" "$streams" "$rate" "127.0.0.1:$port" benchkey
"$bin" "$dir/config.json" -d > "$dir/out.log" 2>&1 &
pid=$!
bench_wait_children "$pid" "$streams"
bench_wait_http "$pid" "$port"
sleep 3  # let the first runs' start-up settle

echo "streams            $streams x $rate lines/s, $rounds rounds of stop, start, restart"
echo "load before        $(bench_load)"
build/release/bench/bench_api_actions "$port" benchkey "$dir/out.log" "$streams" "$rounds"
echo "load after         $(bench_load)"
