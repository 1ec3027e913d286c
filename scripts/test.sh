#!/usr/bin/env bash
# Sets up, builds everything and runs all tests. The last line is CTest's summary.
# With SORVANEL_PHASE_LOG set to a file, each phase's wall time is appended to it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

phase_start=$SECONDS
phase_done() {
  if [[ -n "${SORVANEL_PHASE_LOG:-}" ]]; then
    printf '%-8s %5d s\n' "$1" $((SECONDS - phase_start)) >>"$SORVANEL_PHASE_LOG"
  fi
  phase_start=$SECONDS
}

"$root/scripts/setup.sh" build
phase_done set-up

# What only the tests need is installed while the build runs: its downloads cost the build
# nothing, its unpacking a share of the processors (at the lowest priority it would starve
# behind the compilers and hold the tests up). Without root or a sudo that asks nothing, it
# goes first.
test_setup_log=$(mktemp)
test_setup_pid=
if [ "$(id -u)" -eq 0 ] || sudo -n true 2>/dev/null; then
  "$root/scripts/setup.sh" test >"$test_setup_log" 2>&1 &
  test_setup_pid=$!
else
  "$root/scripts/setup.sh" test
fi
# An install is never cut short, even when the build fails.
trap '[ -z "$test_setup_pid" ] || wait "$test_setup_pid" || true; rm -f "$test_setup_log"' EXIT

"$root/scripts/build.sh" default
phase_done build

if [ -n "$test_setup_pid" ]; then
  test_setup_status=0
  wait "$test_setup_pid" || test_setup_status=$?
  test_setup_pid=
  cat "$test_setup_log"
  if [ "$test_setup_status" -ne 0 ]; then
    echo "test.sh: the set-up of the test packages failed" >&2
    exit "$test_setup_status"
  fi
fi
phase_done waiting

# Most tests wait on sockets, timers and child processes rather than compute: four at once keep
# two processors busy. More gain little (the longest test alone takes 50 s) and let the
# recognitions, which use every processor, crowd each other out on a busy machine.
cd "$root/build/default"
status=0
ctest --output-on-failure --timeout 600 -j4 "$@" || status=$?
phase_done tests
exit "$status"
