#!/usr/bin/env bash
# Configures (once) and builds one preset: scripts/build.sh [preset] [ninja targets...]
# The fuzz preset builds its fuzzers unless targets are named.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
preset=${1:-default}
shift || true
if [ "$preset" = fuzz ] && [ $# -eq 0 ]; then
  set -- fuzz_targets
fi
cd "$root"
if [ ! -f "build/$preset/build.ninja" ]; then
  cmake --preset "$preset" >/dev/null
fi
cmake --build "build/$preset" ${1:+--target "$@"}
