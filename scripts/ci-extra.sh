#!/usr/bin/env bash
# Further CI stages, each run when its script exists.
set -euo pipefail
here="$1"
if [ -x "$here/scripts/hosts-check.sh" ]; then
  echo "== tests with the machine's name resolving to 127.0.1.1"
  "$here/scripts/hosts-check.sh" "$here/build-ci"
fi
if [ -x "$here/scripts/install-check.sh" ]; then
  echo "== install into a temporary prefix and build the example against it"
  "$here/scripts/install-check.sh" "$here/build-install"
fi
if [ -x "$here/scripts/package-check.sh" ]; then
  echo "== the Debian package: build it, unpack it, build the example against it"
  "$here/scripts/package-check.sh" "$here/build-package"
fi
if [ -x "$here/scripts/tsan.sh" ]; then
  echo "== concurrency and client tests under thread sanitizer"
  "$here/scripts/tsan.sh" "$here/build-tsan"
fi
if [ -x "$here/scripts/fuzz.sh" ]; then
  echo "== fuzz targets"
  "$here/scripts/fuzz.sh" "$here/build-fuzz"
fi
