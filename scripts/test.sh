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

"$root/scripts/setup.sh"
phase_done set-up
"$root/scripts/build.sh" default
# The fuzzers, which the default build's smoke tests run from build/fuzz.
"$root/scripts/build.sh" fuzz
phase_done build
cd "$root/build/default"
status=0
ctest --output-on-failure --timeout 600 -j2 "$@" || status=$?
phase_done tests
exit "$status"
