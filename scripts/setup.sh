#!/usr/bin/env bash
# Installs what building and testing dunax needs on Debian, when missing.
set -euo pipefail
pkgs=(build-essential cmake binutils pkg-config dpkg-dev file libsodium-dev libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev python3 python3-pytest valgrind libxml2-dev
      libsqlite3-dev libpq-dev postgresql)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq "${missing[@]}"
fi
