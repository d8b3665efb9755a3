#!/usr/bin/env bash
# The scenario driver (cmake/scenario_test.cmake) over a stand-in host that
# fails to start as Wine does when its server stops at that moment, a given
# number of times, and otherwise prints the expected transcript: a failed
# start is run once more and named in the output, and every other exit 1
# (with output, with a message of its own) or other code counts as it is.
#   host_start_test.sh CHECKOUT WORK_DIR
set -euo pipefail
root=$1 work=$2
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAILED: $*" >&2; exit 1; }

# The stand-in's behaviour comes from files, the driver passing no environment.
cat >"$work/host" <<'SH'
#!/usr/bin/env bash
dir=$(dirname "$0")
n=$(( $(cat "$dir/calls" 2>/dev/null || echo 0) + 1 ))
echo $n >"$dir/calls"
if [ $n -le "$(cat "$dir/fail_starts")" ]; then
  cat "$dir/start_out"
  cat "$dir/start_err" >&2
  exit "$(cat "$dir/start_code")"
fi
printf 'host\tdone\n'
SH
chmod +x "$work/host"
printf 'host\tdone\n' >"$work/expected.txt"
: >"$work/scenario.jsonl"
note='Wine itself did not start the host (exit 1 before it ran'

# name | failed starts | their exit code | their stdout | their stderr | passes | host runs | note
while IFS='|' read -r name starts code out err passes runs want_note; do
  [ -n "$name" ] || continue
  echo "$starts" >"$work/fail_starts"
  echo "$code" >"$work/start_code"
  printf '%b' "$out" >"$work/start_out"
  printf '%b' "$err" >"$work/start_err"
  rm -f "$work/calls"
  rc=0
  cmake -DHOST="$work/host" -DSCENARIO="$work/scenario.jsonl" -DEXPECTED="$work/expected.txt" \
    -DACTUAL="$work/$name.out" -DSIGNATURES="$root/sdk/signatures.h" -DEMULATOR= \
    -P "$root/cmake/scenario_test.cmake" >"$work/$name.log" 2>&1 || rc=$?
  got_runs=$(cat "$work/calls")
  { [ "$passes" = yes ] && [ $rc -eq 0 ]; } || { [ "$passes" = no ] && [ $rc -ne 0 ]; } ||
    { cat "$work/$name.log"; fail "$name: driver exit $rc, want passes=$passes"; }
  [ "$got_runs" = "$runs" ] || fail "$name: the host ran $got_runs times, want $runs"
  if [ "$want_note" = note ]; then
    grep -qF "$note" "$work/$name.log" || { cat "$work/$name.log"; fail "$name: the second run is not named"; }
  else
    ! grep -qF "$note" "$work/$name.log" || fail "$name: a second run named that did not happen"
  fi
done <<'ROWS'
starts|0|0|||yes|1|none
silent_failed_start|1|1|||yes|2|note
client_error_failed_start|1|1||wine client error:0: recvmsg: Connection reset by peer\n|yes|2|note
two_failed_starts|2|1|||no|2|note
exit_1_with_output|1|1|host\tpartial\n||no|1|none
exit_1_with_own_message|1|1||hostsim: cannot load plugin\n|no|1|none
exit_3_silent|1|3|||no|1|none
ROWS
echo "scenario driver: a failed start of Wine is run once more and named; the host's own exits count"
