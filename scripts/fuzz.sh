#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs each one for a bounded time from its
# committed corpus (tests/fuzz/corpus/<name>/). Exits non-zero on a finding.
#   scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: scripts/fuzz.sh BUILD_DIR [SECONDS_PER_TARGET]}"
shopt -s nullglob
targets=()
for src in "$here"/tests/fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$src" .cpp)")
done
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets"
  exit 0
fi
# About two minutes in all unless told otherwise.
per_target="${2:-$(( 120 / ${#targets[@]} ))}"
((per_target > 0)) || per_target=1

CC=clang CXX=clang++ cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDUNAX_BUILD_FUZZ=ON -DDUNAX_SANITIZE=address,undefined -DDUNAX_BUILD_TESTS=ON \
  -DDUNAX_BUILD_TOOLS=OFF -DDUNAX_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 2)" --target "${targets[@]}"

status=0
for t in "${targets[@]}"; do
  name="${t#fuzz_}"
  seeds="$here/tests/fuzz/corpus/$name"
  # New inputs go to a scratch corpus; the committed one stays as it is.
  work="$build/fuzz-corpus/$name"
  artifacts="$build/fuzz-artifacts/$name/"
  mkdir -p "$work" "$artifacts"
  dirs=("$work")
  [ -d "$seeds" ] && dirs+=("$seeds")
  echo "== $t for ${per_target} s"
  log="$build/fuzz-artifacts/$name.log"
  if ! "$build/fuzz/$t" -max_total_time="$per_target" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$artifacts" "${dirs[@]}" >"$log" 2>&1; then
    echo "fuzz: $t found a problem; see $log and $artifacts"
    tail -n 40 "$log"
    status=1
  fi
  grep -E '^stat::number_of_executed_units|^#[0-9]+ *DONE' "$log" || true
done
exit $status
