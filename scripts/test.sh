#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every test.
#   scripts/test.sh [build-dir] [extra cmake options...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
"$here/scripts/setup.sh"
build="${1:-$here/build}"
shift || true
jobs="${DUNAX_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake -S "$here" -B "$build" -DDUNAX_WERROR=ON "$@" >/dev/null
cmake --build "$build" -j "$jobs"
ctest --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600
