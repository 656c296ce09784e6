#!/usr/bin/env bash
# Runs the tests once with this machine's name resolving the way a fresh
# Debian installation resolves it (127.0.1.1 in /etc/hosts), while the
# tests' servers listen on 127.0.0.1 only. The machine's own /etc/hosts is
# not touched: the tests run in a private mount namespace in which a
# temporary hosts file is bind-mounted over it. Needs root (or the right to
# make mount namespaces); skipped with a message where that is missing.
#   scripts/hosts-check.sh [build-dir] [ctest options...]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-hosts}"
shift || true
jobs="${DUNAX_JOBS:-$(nproc 2>/dev/null || echo 2)}"

if ! command -v unshare >/dev/null 2>&1; then
  echo "hosts-check: skipped, unshare is not available"
  exit 0
fi
if ! unshare -m --propagation private true 2>/dev/null; then
  echo "hosts-check: skipped, no right to make a mount namespace (run as root)"
  exit 0
fi

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$here" -B "$build" -DDUNAX_WERROR=ON -DDUNAX_BUILD_TOOLS=ON >/dev/null
fi
cmake --build "$build" -j "$jobs"

name="$(hostname)"
hosts="$(mktemp /tmp/dunax-hosts.XXXXXX)"
trap 'rm -f "$hosts"' EXIT
printf '127.0.0.1\tlocalhost\n127.0.1.1\t%s\n::1\tlocalhost ip6-localhost ip6-loopback\n' "$name" >"$hosts"
chmod 644 "$hosts"

echo "hosts-check: $name resolves to 127.0.1.1 for this run"
unshare -m --propagation private -- /bin/sh -c '
  set -e
  mount --bind "$1" /etc/hosts
  shift
  exec ctest "$@"
' hosts-check "$hosts" --test-dir "$build" --output-on-failure -j "$jobs" --timeout 600 "$@"
