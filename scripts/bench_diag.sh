#!/usr/bin/env bash
# Cost of diagnostics on a SYNC GET round trip: the library with the message
# recorder built in (no configuration file; a configuration whose filters
# switch everything off; full message dumps) against a build with the
# recorder compiled out (-DDUNAX_MESSAGE_RECORDER=OFF). Runs of all kinds
# alternate, pinned to one CPU, and the medians are reported.
#   scripts/bench_diag.sh [RUNS] [SECONDS] [CPU] [ROW]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
runs="${1:-7}"; seconds="${2:-2}"; cpu="${3:-2}"; row="${4:-10x1}"
on="$here/build-bench"; off="$here/build-bench-norec"
for b in "$on:ON" "$off:OFF"; do
  dir="${b%%:*}"; rec="${b##*:}"
  cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=Release -DDUNAX_BUILD_BENCH=ON -DDUNAX_BUILD_TESTS=OFF \
    -DDUNAX_BUILD_TOOLS=ON -DDUNAX_MESSAGE_RECORDER="$rec" >/dev/null
  cmake --build "$dir" -j4 --target bench_get dunax_dlgpsim >/dev/null
done
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
printf 'RELOAD_INTERVAL = 60\nDIAGNOSTIC_LOGGING = ON\nCATEGORY, SOCKET, OFF\nCATEGORY, MESSAGE-*-*-*, OFF\n' >"$work/off.cfg"
printf 'RELOAD_INTERVAL = 60\nDIAGNOSTIC_LOGGING = ON\nCATEGORY, MESSAGE-CONTENT-*-*, ON\n' >"$work/full.cfg"
kinds=(compiled_out no_config filters_off full_dumps)
run() {  # kind -> round trips per second and median latency
  case "$1" in
    compiled_out) taskset -c "$cpu" "$off/bench/bench_get" --seconds "$seconds" --rows "$row" --shape count --repeat 1 ;;
    no_config) taskset -c "$cpu" "$on/bench/bench_get" --seconds "$seconds" --rows "$row" --shape count --repeat 1 ;;
    filters_off) taskset -c "$cpu" "$on/bench/bench_get" --seconds "$seconds" --rows "$row" --shape count --repeat 1 --diag-config "$work/off.cfg" ;;
    full_dumps) taskset -c "$cpu" "$on/bench/bench_get" --seconds "$seconds" --rows "$row" --shape count --repeat 1 --diag-config "$work/full.cfg" ;;
  esac | awk -F'|' 'NF >= 3 && $1 ~ /^ *[0-9]/ { split($2, f, " "); print f[1], f[2] }'
}
for ((i = 0; i < runs; ++i)); do
  for k in "${kinds[@]}"; do run "$k" >>"$work/$k.txt"; done
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
base="$(cut -d' ' -f1 "$work/compiled_out.txt" | median)"
printf 'SYNC GET %s, %d alternating runs of %s s, pinned to CPU %s\n' "$row" "$runs" "$seconds" "$cpu"
printf '%-14s %12s %10s %10s\n' kind "rt/s" "med us" "vs out"
for k in "${kinds[@]}"; do
  rate="$(cut -d' ' -f1 "$work/$k.txt" | median)"; lat="$(cut -d' ' -f2 "$work/$k.txt" | median)"
  printf '%-14s %12.0f %10.1f %+9.1f%%\n' "$k" "$rate" "$lat" "$(echo "($base / $rate - 1) * 100" | bc -l)"
done
