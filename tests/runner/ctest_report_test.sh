#!/usr/bin/env bash
# scripts/ctest-report against CTest itself: a tree whose corpus tests are
# left out for want of the corpus (cmake/corpus.cmake, as every tree does
# it), another skip and a test that is slow to report. The skipped count must
# be CTest's own and name each reason, and the slow test must be named while
# it runs.
#   ctest_report_test.sh CHECKOUT WORK_DIR
set -euo pipefail
root=$1 work=$2
report="$root/scripts/ctest-report"
rm -rf "$work" && mkdir -p "$work/src"
fail() { echo "FAILED: $*" >&2; exit 1; }

# A tree of its own: its PROJECT_SOURCE_DIR has no cache/corpus.
cat >"$work/src/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(report_check NONE)
enable_testing()
include("$root/cmake/corpus.cmake")
kovi_add_corpus_test(NAME over_corpus_a COMMAND true)
kovi_add_corpus_test(NAME over_corpus_b COMMAND true)
add_test(NAME other_skip COMMAND sh -c "exit 77")
set_tests_properties(other_skip PROPERTIES SKIP_RETURN_CODE 77)
add_test(NAME quick COMMAND true)
add_test(NAME slow COMMAND true)
CMAKE
env -u CI KOVI_CORPUS_REPORTED=1 cmake -S "$work/src" -B "$work/tree" >/dev/null
(cd "$work/tree" && ctest -j 1 --output-junit "$work/junit.xml" >"$work/ctest.out") ||
  { cat "$work/ctest.out"; fail "ctest failed"; }

want="2 skipped: no proof corpus, see the start; 1 skipped: SKIP_RETURN_CODE=77"
got=$("$report" skipped "$work/junit.xml")
[ "$got" = "$want" ] || fail "skipped: got '$got', want '$want'"
ctest_count=$(sed -n 's/^[[:space:]]*skipped="\([0-9]*\)".*/\1/p' "$work/junit.xml")
[ "$ctest_count" = 3 ] || fail "CTest's JUnit file counts $ctest_count skipped, the check 3"
grep -c '(Skipped)$' "$work/ctest.out" | grep -qx 3 || fail "CTest's summary does not list 3 skipped"
# Two files add up; a run that skipped nothing adds nothing.
got=$("$report" skipped "$work/junit.xml" "$work/junit.xml")
[ "$got" = "4 skipped: no proof corpus, see the start; 2 skipped: SKIP_RETURN_CODE=77" ] ||
  fail "two files: got '$got'"
printf '<testsuite tests="1" skipped="0">\n<testcase name="a" status="run"></testcase>\n</testsuite>\n' \
  >"$work/none.xml"
got=$("$report" skipped "$work/none.xml")
[ -z "$got" ] || fail "nothing skipped: got '$got'"

# The watch, on CTest's own lines of that run replayed with a wait before
# the slow test's result: they pass through unchanged and in order, and the
# slow test, no other, is named as soon as it has run the time (not at the
# next half-minute mark), once in each period after.
while IFS= read -r line; do
  [[ $line =~ Test\ +#[0-9]+:\ slow\  ]] && sleep 5
  printf '%s\n' "$line"
done <"$work/ctest.out" | KOVI_RUNNING_AFTER=2 KOVI_RUNNING_EVERY=20 "$report" watch LOG.txt >"$work/watch.out"
grep -v '^-- still running' "$work/watch.out" | diff "$work/ctest.out" - || fail "the watch changed CTest's lines"
[ "$(grep -c '^-- still running' "$work/watch.out")" = 1 ] &&
  grep -q '^-- still running: slow (0 min 0[234] s); each test.s whole output goes to LOG.txt$' \
    "$work/watch.out" || { cat "$work/watch.out"; fail "not one note naming the slow test after 2 s"; }
! grep '^-- still running' "$work/watch.out" | grep -v '^-- still running: slow (' >/dev/null ||
  fail "a test that was not running was named"
start=$(grep -n 'Start.*slow' "$work/watch.out" | cut -d: -f1)
note=$(grep -n '^-- still running' "$work/watch.out" | head -n 1 | cut -d: -f1)
done_at=$(grep -n 'Test.*#.*slow' "$work/watch.out" | cut -d: -f1)
[ "$start" -lt "$note" ] && [ "$note" -lt "$done_at" ] || fail "the note is not between the slow test's start and end"
# A last line without its newline is kept.
[ "$(printf 'a\nb' | "$report" watch LOG.txt)" = "$(printf 'a\nb')" ] || fail "a last partial line was lost"
echo "ctest-report: skipped counts and the running note as CTest reports them"
