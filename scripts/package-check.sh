#!/usr/bin/env bash
# Builds the Debian package with cpack and checks it as a user of it would:
# its control data (name, version, dependencies found by dpkg-shlibdeps, the
# library's shlibs entry, the maintainer scripts), then unpacks it with
# `dpkg -x` into a temporary root and checks the files it must hold, that
# its systemd units are valid, that the unpacked dunax_cli runs on the
# unpacked library, that the installed C example builds against the root
# with find_package(dunax) and with pkg-config, and that in an environment
# made by the unpacked `dunax_cli init` dunax_cli and both builds of the
# example read values from the unpacked simulated device server. Everything
# it starts is stopped by its pid; the temporary tree goes, also on failure.
#   scripts/package-check.sh [build-dir]
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build-package}"
jobs="${DUNAX_JOBS:-$(nproc 2>/dev/null || echo 2)}"

fail() { echo "package-check: $*" >&2; exit 1; }
for t in cpack dpkg-deb dpkg-shlibdeps pkg-config; do
  command -v "$t" >/dev/null || fail "$t is missing (scripts/setup.sh installs it)"
done

work="$(mktemp -d /tmp/dunax-package-XXXXXX)"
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

# ---- the package -------------------------------------------------------------
cmake -S "$here" -B "$build" -DCMAKE_INSTALL_PREFIX=/usr -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDUNAX_WERROR=ON -DDUNAX_BUILD_TOOLS=ON -DDUNAX_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs"
rm -f "$build"/dunax_*.deb
(cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log" >&2; fail "cpack failed"; }
debs=("$build"/dunax_*.deb)
[ -f "${debs[0]}" ] || fail "cpack made no package"
deb="${debs[0]}"
echo "package-check: built $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
version="$(sed -n 's/^project(dunax VERSION \([0-9.]*\).*/\1/p' "$here/CMakeLists.txt")"
[ "$(field Package)" = dunax ] || fail "package name is '$(field Package)'"
case "$(field Version)" in "$version"-*) ;; *) fail "version '$(field Version)' is not $version-N" ;; esac
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "architecture '$(field Architecture)'"
depends="$(field Depends)"
for d in libc6 libstdc++6 libsodium23 adduser; do
  case ", $depends," in *", $d "*|*", $d,"*) ;; *) fail "Depends lacks $d: $depends" ;; esac
done
dpkg-deb -e "$deb" "$work/control"
grep -qx "libdunax 17 dunax (>= $(field Version))" "$work/control/shlibs" || fail "no shlibs entry for libdunax.so.17"
grep -qx "activate-noawait ldconfig" "$work/control/triggers" || fail "no ldconfig trigger"
for s in postinst prerm postrm; do
  [ -x "$work/control/$s" ] || fail "maintainer script $s missing or not executable"
  sh -n "$work/control/$s" || fail "maintainer script $s does not parse"
done
echo "package-check: control data holds (Depends: $depends)"

# ---- its files ------------------------------------------------------------------
root="$work/root"
dpkg -x "$deb" "$root"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
lib="usr/lib/$multiarch"
[ -d "$root/$lib" ] || lib="usr/lib"
for f in "$lib/libdunax.so.17.0.0" "$lib/libdunax.so.17" "$lib/libdunax.so" "$lib/libdunaxauth.so" \
         "$lib/cmake/dunax/dunaxConfig.cmake" "$lib/cmake/dunax/dunaxConfigVersion.cmake" \
         "$lib/cmake/dunax/dunaxTargets.cmake" "$lib/pkgconfig/dunax.pc" \
         usr/include/dunax/dunax.h usr/include/dunax/dunax_client.h usr/include/dunax/dunax_server.h \
         usr/bin/dunax_cli usr/bin/dunax_dlgpsim usr/bin/dunax_manager usr/bin/dunax_auth_admin \
         usr/share/dunax/def/dunax_errors.def usr/share/dunax/def/dunax_k_errors.def \
         usr/share/dunax/def/dunax_dlgpsim.def \
         usr/share/dunax/dunax_dlgpsim/sample.cfg usr/share/dunax/examples/get_value.c \
         usr/share/dunax/examples/CMakeLists.txt \
         usr/lib/systemd/system/dunax-manager.service "usr/lib/systemd/system/dunax-dlgpsim@.service" \
         usr/share/dunax/systemd/dunax.env usr/share/dunax/systemd/dlgpsim.env \
         usr/share/dunax/systemd/manager.env usr/share/doc/dunax/README.md; do
  [ -e "$root/$f" ] || fail "/$f is not in the package"
done
[ "$(readlink "$root/$lib/libdunax.so.17")" = libdunax.so.17.0.0 ] || fail "libdunax.so.17 does not point at libdunax.so.17.0.0"
for b in dunax_cli dunax_dlgpsim dunax_manager dunax_auth_admin; do
  [ -x "$root/usr/bin/$b" ] || fail "/usr/bin/$b is not executable"
done
# Nothing below the build or source tree leaks into what is installed.
if grep -rlF -e "$here" -e "$build" "$root/$lib/cmake" "$root/$lib/pkgconfig" "$root/usr/lib/systemd" >/dev/null; then
  fail "installed files name the build or source tree"
fi
echo "package-check: the package holds its $(find "$root" -type f | wc -l) files"

# The units: the programs they start are the packaged ones, they report
# readiness, read their environment files, and systemd accepts them (run on
# copies whose programs point into the unpacked root).
units="$root/usr/lib/systemd/system"
grep -qx "ExecStart=/usr/bin/dunax_manager \$MANAGER_OPTIONS" "$units/dunax-manager.service" || fail "manager unit's ExecStart"
grep -qx 'ExecStart=/usr/bin/dunax_dlgpsim %i ${DLGPSIM_CONFIG} $DLGPSIM_OPTIONS' "$units/dunax-dlgpsim@.service" \
  || fail "device server unit's ExecStart"
grep -qx "EnvironmentFile=-/etc/dunax/dlgpsim-%i.env" "$units/dunax-dlgpsim@.service" || fail "device server unit's environment file"
grep -qx "EnvironmentFile=-/etc/dunax/manager.env" "$units/dunax-manager.service" || fail "manager unit's environment file"
for u in dunax-manager.service dunax-dlgpsim@.service; do
  grep -qx "Type=notify" "$units/$u" || fail "$u is not Type=notify"
done
# The units share /var/lib/dunax and the account's lock directory: systemd
# sets the state directory's mode at each start, so they must agree on it
# (0755: clients of every account read the registry file there); and /tmp
# stays shared, where the account's default lock directory lies.
for u in "$units/dunax-manager.service" "$units/dunax-dlgpsim@.service" "$here/packaging/systemd/dunax-histd.service"; do
  grep -qx "StateDirectoryMode=0755" "$u" || fail "$(basename "$u") does not make /var/lib/dunax 0755"
  grep -qx "User=dunax" "$u" || fail "$(basename "$u") does not run as dunax"
  if grep -q "^PrivateTmp=yes" "$u"; then fail "$(basename "$u") has a /tmp of its own"; fi
done
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/units"
  for u in dunax-manager.service dunax-dlgpsim@.service; do
    sed "s|=/usr/bin/|=$root/usr/bin/|" "$units/$u" >"$work/units/$u"
  done
  if ! systemd-analyze verify "$work/units/dunax-manager.service" "$work/units/dunax-dlgpsim@.service" \
       >"$work/verify.out" 2>&1 || [ -s "$work/verify.out" ]; then
    cat "$work/verify.out" >&2
    fail "systemd-analyze verify found faults in the units"
  fi
  echo "package-check: systemd-analyze verify accepts the units"
else
  echo "package-check: no systemd-analyze here; the units were not verified"
fi

# ---- the unpacked programs and the example --------------------------------------
export LD_LIBRARY_PATH="$root/$lib"
resolved="$(ldd "$root/usr/bin/dunax_cli" | awk '$1 == "libdunax.so.17" { print $3 }')"
[ "$resolved" = "$root/$lib/libdunax.so.17" ] || fail "dunax_cli finds libdunax.so.17 at '$resolved', not in the root"
cli_version="$("$root/usr/bin/dunax_cli" --version)" || fail "the unpacked dunax_cli --version failed"
case "$cli_version" in *"$version"*) ;; *) fail "dunax_cli --version says '$cli_version', not $version" ;; esac
"$root/usr/bin/dunax_dlgpsim" --help >/dev/null || fail "the unpacked dunax_dlgpsim --help failed"
"$root/usr/bin/dunax_manager" --help >/dev/null || fail "the unpacked dunax_manager --help failed"
echo "package-check: the unpacked dunax_cli runs on the unpacked library: $cli_version"

example="$root/usr/share/dunax/examples"
cmake -S "$example" -B "$work/with-cmake" -DCMAKE_PREFIX_PATH="$root/usr" >"$work/example.log" 2>&1 \
  || { cat "$work/example.log" >&2; fail "the example does not configure against the root"; }
cmake --build "$work/with-cmake" >>"$work/example.log" 2>&1 || { cat "$work/example.log" >&2; fail "the example does not build"; }
grep -q "dunax_DIR:PATH=$root/" "$work/with-cmake/CMakeCache.txt" || fail "find_package(dunax) found a package outside the root"
echo "package-check: example built with find_package(dunax) from the root"

cc="${CC:-cc}"
flags="$(PKG_CONFIG_PATH="$root/$lib/pkgconfig" pkg-config --define-prefix --cflags --libs dunax)"
inc_dir="" lib_dir=""
for w in $flags; do
  case "$w" in -I*) inc_dir="$(realpath -m "${w#-I}")" ;; -L*) lib_dir="$(realpath -m "${w#-L}")" ;; esac
done
[ "$inc_dir" = "$root/usr/include" ] && [ "$lib_dir" = "$root/$lib" ] \
  || fail "pkg-config gives '$flags', not the root's directories"
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Wextra -Werror -o "$work/get_value_pc" "$example/get_value.c" $flags
echo "package-check: example built with pkg-config ($flags)"

# The README's steps by hand, with the unpacked programs: `dunax_cli init`
# makes the private environment, the simulated device server serves its
# packaged sample configuration in it, and dunax_cli and both builds of the
# example read values from it.
env -u DUNAXDEF -u DUNAXLOG -u DUNAXDATA -u DUNAXDATAROOT -u DUNAX_SERVICES_FILE \
  "$root/usr/bin/dunax_cli" init "$work/plant" PLANT PACKAGE_SIM >"$work/init.out" 2>&1 \
  || { cat "$work/init.out" >&2; fail "dunax_cli init failed"; }
# shellcheck disable=SC1091
. "$work/plant/env"
export DUNAX_LISTEN_ADDRESS=127.0.0.1
"$root/usr/bin/dunax_cli" doctor >"$work/doctor.out" 2>&1 || { cat "$work/doctor.out" >&2; fail "dunax_cli doctor finds something missing"; }

"$root/usr/bin/dunax_dlgpsim" PACKAGE_SIM "$root/usr/share/dunax/dunax_dlgpsim/sample.cfg" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q serving "$work/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q serving "$work/sim.out" || { cat "$work/sim.out" >&2; fail "the unpacked device server did not start"; }
out_cli="$("$root/usr/bin/dunax_cli" get -f csv PLANT BATCH.COUNT:LONG)" || fail "dunax_cli get failed"
case "$out_cli" in *BATCH.COUNT*) ;; *) fail "dunax_cli get printed '$out_cli'" ;; esac
out_cmake="$("$work/with-cmake/get_value" PLANT FIC101.PV)" || fail "the CMake-built example failed"
out_pc="$("$work/get_value_pc" PLANT PUMP1.STATE)" || fail "the pkg-config-built example failed"
echo "package-check: $out_cmake / $out_pc / $(echo "$out_cli" | tail -1)"
[ "$out_pc" = "PUMP1.STATE 1" ] || fail "unexpected value '$out_pc'"
case "$out_cmake" in "FIC101.PV "*) ;; *) fail "unexpected value '$out_cmake'" ;; esac
echo "package-check: passed"
