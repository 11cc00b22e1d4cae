#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when some
# are missing. Sourced by scripts/run and scripts/test.
set -euo pipefail

ffv_packages=(
  g++ cmake ninja-build pkg-config git
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libsqlite3-dev libre2-dev libssl-dev libcurl4-openssl-dev
  libfmt-dev libhowardhinnant-date-dev tzdata
)
ffv_test_packages=(libgtest-dev libgmock-dev ffmpeg sqlite3)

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
