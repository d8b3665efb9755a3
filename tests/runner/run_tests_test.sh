#!/usr/bin/env bash
# scripts/run-tests over trees of a small checkout of its own (its scripts,
# presets of one CMake project): the closing line counts every tree's skipped
# tests, a failing tree ends the run with a line naming it, the trees that
# passed and those not run, and a tree's after_tree tests run only when the
# rest of it passed.
#   run_tests_test.sh CHECKOUT WORK_DIR
set -euo pipefail
root=$1 work=$2
rm -rf "$work" && mkdir -p "$work/scripts"
fail() { echo "FAILED: $*" >&2; exit 1; }
cp "$root/scripts/run-tests" "$root/scripts/ctest-report" "$work/scripts/"

cat >"$work/CMakeLists.txt" <<'CMAKE'
cmake_minimum_required(VERSION 3.25)
project(run_tests_check NONE)
enable_testing()
add_test(NAME ok COMMAND touch ${CMAKE_BINARY_DIR}/ok-ran)
foreach(i RANGE 1 ${SKIPS})
  add_test(NAME corpus_${i} COMMAND sh -c "echo 'skipped: no corpus (fetch it)'; exit 77")
  set_tests_properties(corpus_${i} PROPERTIES SKIP_RETURN_CODE 77)
endforeach()
if(OTHER_SKIP)
  add_test(NAME other COMMAND sh -c "echo 'skipped: other reason'; exit 77")
  set_tests_properties(other PROPERTIES SKIP_RETURN_CODE 77)
endif()
if(FAILS)
  add_test(NAME fails COMMAND false)
endif()
if(BUILD_FAILS)
  add_custom_target(build_fails ALL COMMAND false)
endif()
# Runs after the rest of the tree: it finds ok's mark.
add_test(NAME late COMMAND sh -c "test -f ${CMAKE_BINARY_DIR}/ok-ran && touch ${CMAKE_BINARY_DIR}/late-ran")
set_tests_properties(late PROPERTIES LABELS after_tree)
# Enough more of them that their listing fills a pipe: a reader that stops at
# the first line leaves CTest's listing cut short.
string(REPEAT "x" 400 long)
if(LATE_MANY)
  foreach(i RANGE 1 ${LATE_MANY})
    add_test(NAME late_${i}_${long} COMMAND true)
    set_tests_properties(late_${i}_${long} PROPERTIES LABELS after_tree)
  endforeach()
endif()
CMAKE

preset() {  # preset NAME CACHE_JSON
  printf '{"name":"%s","generator":"Ninja","binaryDir":"${sourceDir}/build/%s","cacheVariables":%s}' "$1" "$1" "$2"
}
{
  printf '{"version":6,"configurePresets":[%s,%s,%s,%s],' \
    "$(preset one '{"SKIPS":"2","OTHER_SKIP":"ON","LATE_MANY":"200"}')" "$(preset two '{"SKIPS":"1"}')" \
    "$(preset bad '{"SKIPS":"1","FAILS":"ON"}')" "$(preset broken '{"SKIPS":"1","BUILD_FAILS":"ON"}')"
  sep=""
  for kind in buildPresets testPresets; do
    printf '%s"%s":[' "$sep" "$kind"
    printf '{"name":"%s","configurePreset":"%s"},' one one two two bad bad | sed 's/,$//'
    printf ',{"name":"broken","configurePreset":"broken"}]'
    sep=","
  done
  printf '}\n'
} >"$work/CMakePresets.json"

run() {  # run NAME PRESET...: its output in NAME.out, its exit code in $rc
  rc=0
  env -u CI JOBS=2 "$work/scripts/run-tests" "${@:2}" >"$work/$1.out" 2>&1 || rc=$?
}
last() { tail -n 1 "$work/$1.out"; }

# Two trees pass: both trees' skips, by reason, and both after_tree tests ran.
run pass one two
want="== all tests passed: one two (3 skipped: no corpus; 1 skipped: other reason)"
[ $rc -eq 0 ] && [ "$(last pass)" = "$want" ] || { cat "$work/pass.out"; fail "two trees: got '$(last pass)', want '$want'"; }
[ -f "$work/build/one/late-ran" ] && [ -f "$work/build/two/late-ran" ] || fail "an after_tree test did not run"
log="$work/build/one/Testing/Temporary/LastTest.log"
grep -q 'Testing: ok$' "$log" && grep -q 'Testing: late$' "$log" || fail "LastTest.log does not hold the whole tree"

rm -rf "$work/build"
# A tree's tests fail: the run stops there, and its after_tree test never ran.
run failing one bad two
want="== tests failed: bad (passed: one; not run: two)"
[ $rc -ne 0 ] && [ "$(last failing)" = "$want" ] || { cat "$work/failing.out"; fail "failing tree: got '$(last failing)', want '$want'"; }
[ ! -e "$work/build/bad/late-ran" ] || fail "the failed tree's after_tree test ran"
[ ! -e "$work/build/two" ] || fail "the tree after the failed one was configured"
grep -q 'fails .*Failed' "$work/failing.out" || fail "CTest's report of the failing test is not shown"

# A tree that does not build, first of two.
run broken broken one
want="== build failed: broken (passed: none; not run: one)"
[ $rc -ne 0 ] && [ "$(last broken)" = "$want" ] || { cat "$work/broken.out"; fail "build failure: got '$(last broken)', want '$want'"; }
echo "run-tests: skips counted over every tree; a failure names its tree and the trees not run"
