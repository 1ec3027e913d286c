#!/usr/bin/env bash
# Sets up, builds everything and runs all tests. The last line is CTest's summary.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh"
"$root/scripts/build.sh" default
# The fuzzers, which the default build's smoke tests run from build/fuzz.
"$root/scripts/build.sh" fuzz
cd "$root/build/default"
exec ctest --output-on-failure --timeout 600 -j2 "$@"
