#!/usr/bin/env bash
# A transcript test that fails prints its diff and little else: the scenario
# driver (cmake/scenario_test.cmake) over a long transcript with blank lines,
# compared in order and as sorted sets, with one line changed. The "host" is
# cat, which prints the scenario file as its output.
#   transcript_diff_test.sh CHECKOUT WORK_DIR
set -euo pipefail
root=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAILED: $*" >&2; exit 1; }

for i in $(seq 1 3000); do printf 'console\tline %d\n\n' "$i"; done >"$work/actual.txt"
sed 's/^console\tline 1500$/console\tline 1500 changed/' "$work/actual.txt" >"$work/expected.txt"
for mode in OFF ON; do
  out="$work/unordered-$mode.log"
  if cmake -DHOST=/bin/cat -DSCENARIO="$work/actual.txt" -DEXPECTED="$work/expected.txt" \
       -DACTUAL="$work/run-$mode.out" -DSIGNATURES="$root/sdk/signatures.h" -DEMULATOR= \
       -DUNORDERED=$mode -P "$root/cmake/scenario_test.cmake" >"$out" 2>&1; then
    fail "UNORDERED=$mode: a changed line passed"
  fi
  grep -qx -- '-console	line 1500 changed' "$out" && grep -qx -- '+console	line 1500' "$out" ||
    { cat "$out"; fail "UNORDERED=$mode: the diff does not show the changed line"; }
  ! grep -q 'CMake Warning' "$out" || { head -n 20 "$out"; fail "UNORDERED=$mode: CMake warned"; }
  lines=$(wc -l <"$out")
  [ "$lines" -le 40 ] || { head -n 40 "$out"; fail "UNORDERED=$mode: $lines lines for a one-line change"; }
done
echo "transcript driver: a one-line change prints its diff alone"
