#!/usr/bin/env bash
# The Streams page at 1000 streams in Debian's Chromium against the release
# service with the UI built into it: time to the first rows, the page's
# main-thread share of a core while idle under the pushes, and the time a
# sort click takes to show the new order (web/bench/streams-page.mjs).
# Usage: bench/ui_streams.sh [streams=1000] [idle_s=20]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/lib.sh
(cd web && npm run build >/dev/null)
bench_build ff-velmarr
cd web
STREAMS=${1:-1000} IDLE_S=${2:-20} FFV_BINARY="$PWD/../build/release/ff-velmarr" node bench/streams-page.mjs
