#!/usr/bin/env bash
# scripts/check-thread-safety with a stand-in for clang that answers for one
# file as a run may: a clean parse, a lock fault, a warning, or running out
# of memory at a C library header once or every time. A fault or a warning
# fails the check without a second try; a clang that ran out of memory is
# run again on that file alone, and the check passes only when it then does.
set -euo pipefail
top=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
target=src/ffrule/storage/storage.cpp

cat >"$scratch/clang" <<'STANDIN'
#!/usr/bin/env bash
file=${!#}
echo "$file" >>"$FAKE_DIR/calls"
[ "$file" = "$FAKE_TARGET" ] || exit 0
case $FAKE_MODE in
  fault)
    echo "$file:1:1: error: writing variable 'x' requires holding mutex 'mu_' exclusively [-Werror,-Wthread-safety-analysis]"
    exit 1 ;;
  warning)
    echo "$file:1:1: warning: unused variable 'y' [-Wunused-variable]" ;;
  starve_once | starve_always)
    if [ "$FAKE_MODE" = starve_always ] || [ ! -e "$FAKE_DIR/starved" ]; then
      touch "$FAKE_DIR/starved"
      echo "LLVM ERROR: out of memory"
      echo "Allocation failed"
      echo "1.	/usr/include/x86_64-linux-gnu/bits/types.h:42:1: current parser token 'typedef'"
      exit 134
    fi ;;
  killed)
    if [ ! -e "$FAKE_DIR/starved" ]; then
      touch "$FAKE_DIR/starved"
      kill -9 $$
    fi ;;
esac
exit 0
STANDIN
chmod +x "$scratch/clang"

fails=0
# mode, the check's status, how many times the target was parsed
while read -r mode want_rc want_calls; do
  rm -rf "$scratch/run" && mkdir "$scratch/run"
  rc=0
  out=$(FAKE_DIR="$scratch/run" FAKE_MODE=$mode FAKE_TARGET=$target CLANGXX="$scratch/clang" \
    FFV_CHECK_JOBS=4 "$top/scripts/check-thread-safety" 2>&1) || rc=$?
  calls=$(grep -c -x "$target" "$scratch/run/calls" || true)
  total=$(sort -u "$scratch/run/calls" | wc -l)
  if [ "$rc" -ne "$want_rc" ] || [ "$calls" -ne "$want_calls" ] || [ "$total" -lt 2 ]; then
    echo "FAIL $mode: status $rc (want $want_rc), $target parsed $calls times (want $want_calls)"
    echo "$out"
    fails=1
  fi
  if [ "$want_rc" -ne 0 ] && ! grep -q -x "== $target" <<<"$out"; then
    echo "FAIL $mode: the failed file is not named"
    echo "$out"
    fails=1
  fi
done <<'CASES'
clean 0 1
fault 1 1
warning 1 1
starve_once 0 2
killed 0 2
starve_always 1 2
CASES
exit "$fails"
