#!/usr/bin/env bash
# Installs the library and tools into a temporary prefix and uses them as a
# consumer would: builds the installed C example once with find_package(dunax)
# and once with pkg-config, starts the installed tools, and reads one value
# through each example from the installed simulated device server (with its
# installed sample configuration) in a private environment; and links the
# example statically with what `pkg-config --static` lists. Everything it
# starts is stopped by its pid, and the temporary tree goes, also on failure.
#   scripts/install-check.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-install}"
jobs="${DUNAX_JOBS:-$(nproc 2>/dev/null || echo 2)}"

work="$(mktemp -d /tmp/dunax-install-XXXXXX)"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

prefix="$work/prefix"
cmake -S "$here" -B "$build" -DDUNAX_WERROR=ON -DDUNAX_BUILD_TOOLS=ON -DDUNAX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir="$(cd "$prefix" && ls -d lib*/ | head -1)"
libdir="$prefix/${libdir%/}"
for f in "$libdir/libdunax.so" "$libdir/libdunax.so.17" "$prefix/include/dunax/dunax.h" \
         "$libdir/cmake/dunax/dunaxConfig.cmake" "$libdir/cmake/dunax/dunaxConfigVersion.cmake" \
         "$libdir/pkgconfig/dunax.pc" "$prefix/share/dunax/def/dunax_errors.def" \
         "$prefix/share/dunax/dunax_dlgpsim/sample.cfg" "$prefix/share/dunax/examples/get_value.c"; do
  [ -e "$f" ] || { echo "install-check: $f was not installed" >&2; exit 1; }
done
grep -qx dunax_dlgpsim.def "$prefix/share/dunax/def/dunax_errors.def" &&
  [ -e "$prefix/share/dunax/def/dunax_dlgpsim.def" ] ||
  { echo "install-check: the simulator's definition file is not installed and listed" >&2; exit 1; }
echo "install-check: installed into $prefix"

# The installed tools start, finding the installed library by their run path.
"$prefix/bin/dunax_cli" --help >/dev/null
"$prefix/bin/dunax_dlgpsim" --help >/dev/null
echo "install-check: the installed dunax_cli --help and dunax_dlgpsim --help ran"

# The example, through the CMake package.
example="$prefix/share/dunax/examples"
cmake -S "$example" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/with-cmake" >/dev/null
echo "install-check: example built with find_package(dunax)"

# The example, through pkg-config.
cc="${CC:-cc}"
flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags --libs dunax)"
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/get_value_pc" "$example/get_value.c" $flags
echo "install-check: example built with pkg-config ($flags)"

# A static link: the installed file's private libraries must be all that
# the library's objects need beyond themselves. The build tree's archive of
# those objects stands for a static libdunax (not installed): it takes the
# place of -ldunax in what `pkg-config --static` gives.
static_flags="$(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --static --libs dunax)"
for l in -lxml2 -lstdc++; do
  case " $static_flags " in *" $l "*) ;;
    *) echo "install-check: pkg-config --static --libs dunax lacks $l: $static_flags" >&2; exit 1 ;; esac
done
# shellcheck disable=SC2001
static_libs="$(echo " $static_flags " | sed "s| -ldunax | $build/libdunax_static.a |")"
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/get_value_static" "$example/get_value.c" \
  $(PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config --cflags dunax) $static_libs
if ldd "$work/get_value_static" | grep -q libdunax; then
  echo "install-check: the static example still needs libdunax.so" >&2; exit 1
fi
echo "install-check: example linked statically with pkg-config --static ($static_flags)"

# Both read a value from the installed simulated device server.
env_dir="$work/env"
mkdir -p "$env_dir/def" "$env_dir/log" "$env_dir/locks"
cp "$prefix"/share/dunax/def/*.def "$env_dir/def/"
echo localhost >"$env_dir/def/dunax_nodename.txt"
printf 'LogicalDeviceName Node DLGPService HistoryService\nPLANT localhost INSTALL_SIM\n' \
  >"$env_dir/def/dunax_logical_devices.def"
printf 'Windows Registry Editor Version 5.00\r\n\r\n' >"$env_dir/registry.reg"
# A port nobody listens on. Should another program take it before the
# server does, the server cannot start and the check says so.
port=""
for _ in $(seq 1 100); do
  p=$(( 20000 + RANDOM % 40000 ))
  if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then port="$p"; break; fi
done
[ -n "$port" ] || { echo "install-check: no free port" >&2; exit 1; }
printf 'INSTALL_SIM\t%s/tcp\n' "$port" >"$env_dir/services"
export DUNAXDEF="$env_dir/def/" DUNAXLOG="$env_dir/log/" DUNAXROOT="$env_dir/"
export DUNAX_REGISTRY_FILE="$env_dir/registry.reg" DUNAX_LOCK_DIR="$env_dir/locks/"
export DUNAX_SERVICES_FILE="$env_dir/services" DUNAX_LISTEN_ADDRESS=127.0.0.1

"$prefix/bin/dunax_dlgpsim" INSTALL_SIM "$prefix/share/dunax/dunax_dlgpsim/sample.cfg" \
  >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q serving "$work/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q serving "$work/sim.out"; then
  echo "install-check: the installed device server did not start:" >&2
  cat "$work/sim.out" >&2
  exit 1
fi
out_cmake="$("$work/with-cmake/get_value" PLANT FIC101.PV)"
out_pc="$(LD_LIBRARY_PATH="$libdir" "$work/get_value_pc" PLANT PUMP1.STATE)"
out_static="$("$work/get_value_static" PLANT PUMP1.STATE)"
echo "install-check: $out_cmake / $out_pc / $out_static"
[ "$out_pc" = "PUMP1.STATE 1" ] || { echo "install-check: unexpected value" >&2; exit 1; }
[ "$out_static" = "PUMP1.STATE 1" ] || { echo "install-check: unexpected value from the static link" >&2; exit 1; }
case "$out_cmake" in "FIC101.PV "*) ;; *) echo "install-check: unexpected value" >&2; exit 1 ;; esac
# The simulator's own tag codes print with their names (exit status 3: the
# tag's status is bad).
missing="$("$prefix/bin/dunax_cli" get -f csv PLANT NO.SUCH.TAG || true)"
case "$missing" in *DUNAX_DLGPSIM_NO_SUCH_TAG*) ;;
  *) echo "install-check: a missing tag's status is not named: $missing" >&2; exit 1 ;; esac
echo "install-check: the installed dunax_cli names the simulator's tag codes"
echo "install-check: passed"
