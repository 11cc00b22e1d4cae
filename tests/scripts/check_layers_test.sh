#!/usr/bin/env bash
# scripts/check-layers on scratch copies of src/: it passes on the tree as it
# is and fails, naming the include, on each change that breaks the tiers of
# src/LAYERS. The first two are the package cycles the tree used to have.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fresh() {
  rm -rf "$scratch/tree"
  mkdir -p "$scratch/tree"
  cp -r "$top/src" "$scratch/tree/src"
}

# Moves a header inside the scratch tree and points every include at it.
move_header() {
  mkdir -p "$(dirname "$scratch/tree/src/$2")"
  mv "$scratch/tree/src/$1" "$scratch/tree/src/$2"
  grep -rlF "\"$1\"" "$scratch/tree/src" | xargs sed -i "s|\"$1\"|\"$2\"|"
}

# The monitors reach the process they watch through an interface that lived
# in the process engine, which itself includes the monitors.
monitors_include_engine() {
  move_header ffrule/ffmonitor/monitored_process.h ffrule/ffprocess/monitored_process.h
}
# The services took the request checks' secrets from the HTTP layer, which
# itself includes the services.
services_include_transport() {
  move_header config/credentials.h transport/middleware/credentials.h
}
# Two packages of one tier may not include each other either.
same_tier() {
  sed -i '1a #include "ffrule/triggers/triggers.h"' "$scratch/tree/src/database/database.h"
}
# A relative path is placed where the compiler finds it.
relative_up() {
  sed -i '1a #include "../transport/http.h"' "$scratch/tree/src/services/services.h"
}
# A new folder must be given a tier.
unlisted_folder() {
  mkdir -p "$scratch/tree/src/newpkg"
  printf '#include "base/error.h"\n' >"$scratch/tree/src/newpkg/newpkg.h"
}
no_such_header() {
  sed -i '1a #include "base/gone.h"' "$scratch/tree/src/cron/cron.h"
}
listed_twice() {
  printf 'base\n' >>"$scratch/tree/src/LAYERS"
}

# Each case: the change, then what the report must say (an extended regex).
cases=(
  monitors_include_engine
  '^src/ffrule/ffmonitor/[a-z_]+\.h:[0-9]+: ffrule/ffmonitor \(tier [0-9]+\) may not include ffrule/ffprocess/monitored_process\.h \(ffrule/ffprocess, tier [0-9]+\)$'
  services_include_transport
  '^src/services/services\.h:[0-9]+: services \(tier [0-9]+\) may not include transport/middleware/credentials\.h \(transport, tier [0-9]+\)$'
  same_tier
  '^src/database/database\.h:2: database \(tier ([0-9]+)\) may not include ffrule/triggers/triggers\.h \(ffrule/triggers, tier \1\)$'
  relative_up
  '^src/services/services\.h:2: services \(tier [0-9]+\) may not include \.\./transport/http\.h \(transport, tier [0-9]+\)$'
  unlisted_folder
  '^src/newpkg/ belongs to no package of src/LAYERS$'
  no_such_header
  '^src/cron/cron\.h:2: "base/gone\.h" is no file under src/, so its layer is unknown$'
  listed_twice
  '^src/LAYERS:[0-9]+: base is listed twice$'
)

failed=0
fresh
if ! out=$("$top/scripts/check-layers" "$scratch/tree" 2>&1); then
  echo "FAIL: the tree as it is: check-layers refused it:"
  echo "$out"
  failed=1
fi
for ((i = 0; i < ${#cases[@]}; i += 2)); do
  change=${cases[i]}
  want=${cases[i + 1]}
  fresh
  "$change"
  rc=0
  out=$("$top/scripts/check-layers" "$scratch/tree" 2>&1) || rc=$?
  if [ "$rc" -ne 1 ]; then
    echo "FAIL: $change: exit status $rc, want 1; output:"
    echo "$out"
    failed=1
  elif ! grep -qE "$want" <<<"$out"; then
    echo "FAIL: $change: no line matches $want; output:"
    echo "$out"
    failed=1
  else
    echo "ok: $change"
  fi
done
exit "$failed"
