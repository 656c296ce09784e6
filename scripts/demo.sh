#!/usr/bin/env bash
# The demo: a simulated device server and the command-line client, talking
# over loopback in a private environment under a temporary directory.
#
#   scripts/demo.sh [build-dir]
#
# Installs what is missing (scripts/setup.sh), builds the library, the
# simulated device server and the client, lays out the environment (the
# definitions directory with the error files, a logical devices file, a
# services file with the device server's port, a registry file and a lock
# directory), starts the device server, reads a few values through the
# client and stops everything it started, also when something fails.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-$here/build}"

"$here/scripts/setup.sh"
jobs="$(nproc 2>/dev/null || echo 2)"
echo "== building the library, the device server and the client in $build"
cmake -S "$here" -B "$build" >/dev/null
cmake --build "$build" -j "$jobs" --target dunax dunax_dlgpsim dunax_cli >/dev/null

env_dir="$(mktemp -d /tmp/dunax-demo-XXXXXX)"
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  rm -rf "$env_dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A TCP port on 127.0.0.1 that nobody listens on.
free_port() {
  local p
  for _ in $(seq 1 100); do
    p=$(( 20000 + RANDOM % 40000 ))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "$p"; return 0; fi
  done
  return 1
}

echo "== laying out a private environment in $env_dir"
mkdir -p "$env_dir/def" "$env_dir/log" "$env_dir/locks"
cp "$build"/def/* "$env_dir/def/"
port="$(free_port)"
printf '# services of the demo\nREACTOR3_SIM\t%s/tcp\n' "$port" > "$env_dir/services"
cat > "$env_dir/def/dunax_logical_devices.def" <<'EOF'
LogicalDeviceName Node DLGPService HistoryService
REACTOR3 localhost REACTOR3_SIM REACTOR3_SIM
EOF
echo localhost > "$env_dir/def/dunax_nodename.txt"
printf 'Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Corvane\\DUNAX]\r\n' > "$env_dir/registry.reg"
export DUNAXDEF="$env_dir/def/" DUNAXLOG="$env_dir/log/" DUNAXROOT="$env_dir/"
export DUNAX_REGISTRY_FILE="$env_dir/registry.reg" DUNAX_LOCK_DIR="$env_dir/locks/"
export DUNAX_SERVICES_FILE="$env_dir/services" DUNAX_LISTEN_ADDRESS=127.0.0.1

echo "== starting the simulated device server REACTOR3_SIM on port $port"
"$build/tools/dunax_dlgpsim" REACTOR3_SIM "$here/tools/dunax_dlgpsim/sample.cfg" --history-period 0.5 \
  > "$env_dir/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 1 100); do
  grep -q serving "$env_dir/sim.out" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if ! grep -q serving "$env_dir/sim.out"; then
  echo "the device server did not start:" >&2
  cat "$env_dir/sim.out" >&2
  exit 1
fi
cat "$env_dir/sim.out"

cli="$build/tools/dunax_cli"
show() {
  echo
  echo "\$ dunax_cli $*"
  "$cli" "$@"
}

show get --type REAL REACTOR3 FIC101.PV LIC310.PV TIC205.PV:DOUBLE
show get REACTOR3 BATCH.COUNT:LONG PACKS.COUNT:SHORT PUMP1.STATE:LONG UNIT.NAME:ASCII CLOCK.NOW:TIME
sleep 1
echo
echo "(one second later the ramp, the sine and the counters have moved)"
show get --type REAL REACTOR3 FIC101.PV LIC310.PV BATCH.COUNT:LONG
echo
echo "(a tag whose device reports an I/O error in its tag status, beside a good one,"
echo " and a device that does not exist)"
show get --type REAL REACTOR3 DEAD.PV FIC101.PV || echo "exit status $?"
show get NO_SUCH_DEVICE FIC101.PV || echo "exit status $?"

echo
echo "(writing two tags and reading them back; a tag that takes no writes refuses"
echo " in its own status)"
show put REACTOR3 PUMP1.STATE:LONG=0 "UNIT.NAME:ASCII=Reactor 3 (maintenance)"
show get REACTOR3 PUMP1.STATE:LONG UNIT.NAME:ASCII
show put REACTOR3 FIC101.PV:REAL=1 || echo "exit status $?"

echo
echo "(a subscription: the level ramp as the device sends it, three updates)"
show monitor --count 3 --type REAL REACTOR3 LIC310.PV

echo
echo "(the last values the device keeps of the level, sampled every half second)"
show history --from now-3 --count 4 REACTOR3 LIC310.PV:REAL

echo
echo "== stopping the device server"
kill -TERM "$sim_pid"
for _ in $(seq 1 100); do kill -0 "$sim_pid" 2>/dev/null || break; sleep 0.1; done
wait "$sim_pid" 2>/dev/null || true
sim_pid=""
echo "done"
