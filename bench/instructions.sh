#!/bin/sh
# Instructions, heap allocations and memcpy calls per SYNC GET round trip
# under callgrind, for the client and the device server at 1, 100 and 1000
# tags, next to the plain ping-pong's (see bench_get --instructions).
# Arguments go to bench_get, e.g. --rows 10x1 after --instructions.
set -e
cd "$(dirname "$0")/.."
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDUNAX_BUILD_BENCH=ON >/dev/null
cmake --build build-bench -j4 --target bench_get dunax_dlgpsim >/dev/null
exec build-bench/bench/bench_get --instructions "$@"
