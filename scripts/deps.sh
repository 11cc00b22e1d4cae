#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some
# are missing. Sourced by scripts/run and scripts/test.
set -euo pipefail

ffv_packages=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libre2-dev libssl-dev libcurl4-openssl-dev
  libfmt-dev libhowardhinnant-date-dev tzdata
  xz-utils
)
# openssl makes the certificates of the download tests; mount and unshare
# (util-linux) run `init` end to end; clang runs the lock analysis
# (scripts/check-thread-safety).
ffv_test_packages=(libgtest-dev libgmock-dev ffmpeg sqlite3 chromium openssl mount util-linux
  clang-format clang)
# The armhf cross build (scripts/build-armhf): Debian's cross toolchain, the
# emulator its tests run under, and the armhf (multiarch) development
# packages of every library above.
ffv_armhf_tools=(crossbuild-essential-armhf qemu-user-static file curl)
ffv_armhf_packages=(
  libboost1.81-dev:armhf libboost-json1.81-dev:armhf libboost-url1.81-dev:armhf
  libsqlite3-dev:armhf libre2-dev:armhf libssl-dev:armhf libcurl4-openssl-dev:armhf
  libfmt-dev:armhf libhowardhinnant-date-dev:armhf libgtest-dev:armhf libgmock-dev:armhf
)

ffv_install() {
  local missing=()
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -q
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  fi
}

# The web UI's build needs Node.js 20.19 or later (Vite's own requirement).
ffv_node_ok() {
  command -v node >/dev/null && command -v npm >/dev/null &&
    node -e 'const [a, b] = process.versions.node.split(".").map(Number); process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'
}

# Builds the web UI into web/.output/public, the tree that CMake compiles
# into the executable. Installs Debian's nodejs and npm only when missing,
# and runs `npm ci` only when web/node_modules is missing or older than the
# lock file. With a Node.js too old for the build, warns and leaves the UI
# out (the C++ build then embeds an empty tree).
ffv_build_web() {
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
    ffv_install nodejs npm
  fi
  if ! ffv_node_ok; then
    echo "WARNING: web UI not built: it needs Node.js 20.19 or later (found $(node --version 2>/dev/null || echo none))" >&2
    return 0
  fi
  (
    cd web
    if [ ! -e node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
      npm ci --no-audit --no-fund
    fi
    npm run build
  )
}

# Runs the web UI's own tests (unit tests and the browser smoke test in
# Debian's Chromium) when the UI was built.
ffv_test_web() {
  if [ ! -e web/.output/public/index.html ]; then
    echo "WARNING: web UI tests skipped: the web UI was not built" >&2
    return 0
  fi
  (cd web && npm test)
}

# Wall time of each pass, kept in build/ci-time.log for scripts/ci-time:
# ffv_times_begin NAME heads a section with the machine it runs on, each
# ffv_mark PASS then records the time since the previous mark.
ffv_times_log=build/ci-time.log
ffv_times_begin() {
  mkdir -p build
  printf '# %s: %s, %s cores, load %s\n' "$1" "$(date -u '+%Y-%m-%d %H:%M:%S UTC')" "$(nproc)" \
    "$(cut -d' ' -f1-3 /proc/loadavg)" >> "$ffv_times_log"
  ffv_mark_at=$SECONDS
}
ffv_mark() {
  local took=$((SECONDS - ffv_mark_at))
  ffv_mark_at=$SECONDS
  printf '%-34s %5d s\n' "$1" "$took" >> "$ffv_times_log"
  echo "== $1: ${took} s"
}
