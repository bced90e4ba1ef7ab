#!/usr/bin/env bash
# The updater under valgrind's memcheck, on its two longest roads:
#  1. a full update (-U) of a module over TCP: tessarion-sim on a private
#     network namespace made for the purpose (the module query is multicast,
#     which must not leave this machine; needs root), loader, firmware blocks
#     and reboot;
#  2. an LPC17xx recovery (-U -t RECOVER): isp-sim's boot ROM on a
#     pseudo-terminal, the recovery build named by the local update server.
# Each run must end with status 0, no invalid access and no leak (definitely,
# indirectly or possibly lost); the summaries are printed. Exit status 0 when
# both hold.
#   scripts/memcheck.sh            (builds first if needed; BUILD_DIR=build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bin=$build/bin
if ! command -v valgrind >/dev/null; then
  echo "memcheck: valgrind is not installed (scripts/install-deps.sh installs it)" >&2
  exit 2
fi
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "memcheck: needs root and iproute2 (the update runs on a private network namespace)" >&2
  exit 2
fi
if [ ! -x "$bin/updater" ] || [ ! -x "$bin/update-server" ] || [ ! -x "$bin/birdtool" ] ||
  [ ! -x "$bin/tessarion-sim" ] || [ ! -x "$bin/isp-sim" ]; then
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target updater update-server birdtool tessarion-sim isp-sim
fi

work=$(mktemp -d)
ns=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ -n "$ns" ]; then ip netns delete "$ns" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (up to 10 s) until FILE holds a line starting with TEXT.
wait_for() { for _ in $(seq 500); do grep -q "^$2" "$1" 2>/dev/null && return 0; sleep 0.02; done; return 1; }

vg=(valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite,indirect,possible
    --errors-for-leak-kinds=definite,indirect,possible --track-origins=yes --error-exitcode=99)
failed=0
# check NAME WHAT COMMAND...: runs COMMAND (the updater under memcheck, its
# log in $work/NAME.vg); prints WHAT, its output and memcheck's summary.
check() {
  local name=$1 log=$work/$1.vg
  echo "== $2"
  shift 2
  local status=0
  "$@" >"$work/$name.out" 2>&1 || status=$?
  sed 's/^/   /' "$work/$name.out" | grep -v '^   ==' || true
  grep -E "ERROR SUMMARY|definitely lost|indirectly lost|possibly lost|still reachable|All heap blocks were freed" \
    "$log" | sed 's/^==[0-9]*== /   memcheck: /'
  if [ "$status" != 0 ]; then
    echo "   FAILED: status $status (99: memcheck found errors; see above)"
    grep -B2 -A20 -E "Invalid|uninitialised|are definitely lost|are possibly lost|are indirectly lost" "$log" |
      head -80 || true
    failed=1
  fi
}

# 1. A full update over TCP on a private network.
serial=40F5849A
"$bin/birdtool" create -o "$work/fw.bird" --loader 0x10000000:pattern=2048,1 \
  --firmware 0x0:pattern=16384,2 --firmware 0x8000:pattern=8192,3 \
  --info 1300 2.11.4 "$serial" TessHub-Quad --marker 1300 2.11.4 >/dev/null
ns=tsmem$$
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add tsm0 type veth peer name tsm1
ip -n "$ns" addr add 10.77.0.1/24 dev tsm0
ip -n "$ns" addr add 10.77.0.2/24 dev tsm1
ip -n "$ns" link set tsm0 up
ip -n "$ns" link set tsm1 up
ip -n "$ns" route add 224.0.0.0/4 dev tsm0
ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv4/conf/all/accept_local'
ip netns exec "$ns" "$bin/tessarion-sim" --tcp 10.77.0.2:0 --announce 10.77.0.2 --heartbeat-ms 0 \
  --serial "$serial" --model 4 --build 1200 --version 2.1.0 --state-file "$work/state" >"$work/sim.out" &
pids+=($!)
wait_for "$work/sim.out" "module serial" || { echo "memcheck: tessarion-sim did not start" >&2; exit 1; }
check update "a full update over TCP: updater -U -d $serial -f fw.bird" ip netns exec "$ns" "${vg[@]}" --log-file="$work/update.vg" \
  "$bin/updater" -U -d "$serial" -f "$work/fw.bird" -i "$work/store" -u http://127.0.0.1:9/cgi/u
grep -q "^build 1300" "$work/state" 2>/dev/null && echo "   the module runs build 1300" ||
  { echo "   FAILED: the module does not run build 1300"; failed=1; }

# 2. An LPC17xx recovery through its boot ROM, with the build the server names.
unit=4A3C0F11
fingerprint="1A2B3C4D 00000000 5E6F7081 92A3B4C5"
mkdir -p "$work/repo/$unit"
head -c 24576 /dev/urandom >"$work/clear.bin"
"$bin/birdtool" create -o "$work/repo/$unit/1300.bird" \
  --firmware 0x0:@"$work/clear.bin" --firmware 0x70000:fill=4 \
  --info 1300 1.6.0 "$unit" TessHub-Quad --scramble $(printf '0x%s ' $fingerprint) >/dev/null
echo "$fingerprint $unit 1300" >"$work/repo/recovery.txt"
"$bin/update-server" --root "$work/repo" --host 127.0.0.1 --port 0 --port-file "$work/port" >/dev/null &
pids+=($!)
for _ in $(seq 200); do [ -s "$work/port" ] && break; sleep 0.05; done
"$bin/isp-sim" --dump "$work/flash.bin" --serial-number "$(printf '0x%s,' $fingerprint | sed 's/,$//')" \
  >"$work/isp.out" &
pids+=($!)
wait_for "$work/isp.out" "ready" || { echo "memcheck: isp-sim did not start" >&2; exit 1; }
pty=$(sed -n 's/^pty //p' "$work/isp.out")
check recovery "an LPC17xx recovery: updater -U -t RECOVER -s $pty" "${vg[@]}" --log-file="$work/recovery.vg" \
  "$bin/updater" -U -t RECOVER -s "$pty" -i "$work/store" -u "http://127.0.0.1:$(cat "$work/port")/cgi/u"
cmp -s -n 24576 "$work/flash.bin" "$work/clear.bin" && echo "   the chip's flash holds the recovery build" ||
  { echo "   FAILED: the chip's flash does not hold the recovery build"; failed=1; }

exit $failed
