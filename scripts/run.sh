#!/usr/bin/env bash
# Sets up, builds and starts sorvanel in the current directory (its ./data lives here).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" build
"$root/scripts/build.sh" default sorvanel >&2
exec "$root/build/default/src/sorvanel"
