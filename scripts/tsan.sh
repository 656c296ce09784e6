#!/usr/bin/env bash
# Builds the transport and client tests with ThreadSanitizer and runs the
# tests in which several threads (and processes) use the transport at once,
# and every client test.
#   scripts/tsan.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-tsan}"
jobs="${DUNAX_JOBS:-$(nproc 2>/dev/null || echo 2)}"
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DDUNAX_SANITIZE=thread \
  -DDUNAX_WERROR=ON -DDUNAX_BUILD_TOOLS=ON >/dev/null
# The client tests start the simulated device server too.
cmake --build "$build" -j "$jobs" --target test_transport test_client dunax_dlgpsim
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
"$build/tests/test_transport" --gtest_filter='Concurrency.*:TwoProcesses.*:Framing.ADribblingHeader*'
"$build/tests/test_client"
