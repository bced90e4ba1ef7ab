#!/usr/bin/env bash
# The updater's firmware commands end to end without hardware or internet:
# a local update server on loopback serves a small firmware repository made
# with birdtool, and the updater lists, fetches and stores builds from it.
# Then it reads the fingerprint of a simulated LPC17xx boot ROM on a
# pseudo-terminal and recovers that chip with the build the server names for
# it (in a terminal, with the progress bar at the line rate). Then modules
# attached by USB (emulated for the real libusb by usb-sim): it lists them,
# updates one to the server's latest build (-G -U) and lists them again.
# Then, as root,
# on a private network made for the purpose (the module query is multicast,
# which must not leave this machine): discovery of simulated modules, an
# update of one of them to the server's latest build (-G -U), and discovery
# again showing its new version; other users are told that part is skipped.
#   scripts/demo.sh            (builds first if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bin=$build/bin
if [ ! -x "$bin/updater" ] || [ ! -x "$bin/update-server" ] || [ ! -x "$bin/birdtool" ] ||
  [ ! -x "$bin/tessarion-sim" ] || [ ! -x "$bin/isp-sim" ] || [ ! -x "$bin/usb-sim" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target updater update-server birdtool tessarion-sim isp-sim usb-sim
fi

# Every command the demo runs is printed first exactly as it is run (with
# the server's address and the store), so that it can be copied.
shown() {
  local word line='$'
  for word in "$@"; do
    if [[ $word =~ ^[A-Za-z0-9_./:=,@%+-]+$ ]]; then line+=" $word"; else line+=" '${word//\'/\'\\\'\'}'"; fi
  done
  printf '\n%s\n' "$line"
}
export -f shown  # for the steps run under usb-sim
run() { shown "$@"; "$@"; }

work=$(mktemp -d)
server_pid=""
isp_pid=""
ns=""
sim_pids=()
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "$isp_pid" ]; then kill "$isp_pid" 2>/dev/null || true; wait "$isp_pid" 2>/dev/null || true; fi
  for p in "${sim_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [ -n "$ns" ]; then ip netns delete "$ns" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

serial=40F5849A
model=TessHub-Quad
mkdir -p "$work/repo/$serial" "$work/store"
for b in 1200:1.4.0 1201:1.5.2; do
  build=${b%%:*}; version=${b#*:}
  run "$bin/birdtool" create -o "$work/repo/$serial/$build.bird" \
    --loader 0x10000000:pattern=2048,1 --firmware 0x10008000:pattern=16384,"$build" \
    --info "$build" "$version" "$serial" "$model" --marker "$build" "$version"
done
echo "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIiwiZmVhdHMiOlsiYmFzZSJdfQ.c2lnbmF0dXJl" \
  > "$work/repo/$serial/token.jwt"

# A unit to recover: the server's recovery table maps its chip's fingerprint
# to its serial number and recovery build, whose image is scrambled for that
# chip (the end marker, a block of 4 bytes, comes last). The image is laid
# out as a linker lays out LPC17xx firmware: a vector table (the initial
# stack pointer at the top of local RAM, Thumb addresses of handlers, word 7
# making words 0-7 sum to zero) and code after it.
unit=4A3C0F11
fingerprint="1A2B3C4D 00000000 5E6F7081 92A3B4C5"
mkdir -p "$work/repo/$unit"
python3 - "$work/clear.bin" 24576 <<'EOF'
import os, struct, sys
words = [0x10008000] + [0xC1 + 2 * i for i in range(1, 7)]
words.append(-sum(words) & 0xFFFFFFFF)
open(sys.argv[1], 'wb').write(struct.pack('<8I', *words) + os.urandom(int(sys.argv[2]) - 32))
EOF
# The recovery build: made for the unit, scrambled for its chip, the end
# marker (a firmware block of 4 bytes) last.
run "$bin/birdtool" create -o "$work/repo/$unit/1300.bird" \
  --firmware 0x0:@"$work/clear.bin" --firmware 0x70000:fill=4 \
  --info 1300 1.6.0 "$unit" "$model" --scramble $(printf '0x%s ' $fingerprint)
echo "$fingerprint $unit 1300" >"$work/repo/recovery.txt"

shown "$bin/update-server" --root "$work/repo" --host 127.0.0.1 --port 0 --port-file "$work/port" \
  --log "$work/requests.log"
"$bin/update-server" --root "$work/repo" --host 127.0.0.1 --port 0 \
  --port-file "$work/port" --log "$work/requests.log" >/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/cgi/u"

step() { run "$bin/updater" "$@" -u "$url" -i "$work/store" || true; }
step -B -d "$serial"
step -J -d "$serial"
step -G -d "$serial"
step -G -d "$serial" -b 1200
step -L -d "$serial"

echo
echo "An LPC17xx whose firmware no longer runs: isp-sim plays its boot ROM on a pseudo-terminal,"
echo "moving bytes at the line rate (115200 baud) and erasing and programming at the chip's speed."
isp_args=(--dump "$work/flash.bin" --serial-number "$(printf '0x%s,' $fingerprint | sed 's/,$//')")
shown "$bin/isp-sim" "${isp_args[@]}"
"$bin/isp-sim" "${isp_args[@]}" >"$work/isp.out" &
isp_pid=$!
for _ in $(seq 100); do grep -q '^ready' "$work/isp.out" 2>/dev/null && break; sleep 0.02; done
pty=$(sed -n 's/^pty //p' "$work/isp.out")
step -N -s "$pty"
step -U -t RECOVER -s "$pty"
if cmp -s -n 24576 "$work/flash.bin" "$work/clear.bin"; then
  echo "The simulated chip's flash now holds the recovery build's firmware, unscrambled."
else
  echo "The simulated chip's flash does not hold the recovery build's firmware."
fi

echo
echo "Modules attached by USB: usb-sim emulates them for the real libusb, with tessarion-sim's module"
echo "behind each (module $serial runs build 1200; router D272031D has a module on its bus). The"
echo "updater lists them, updates $serial to the server's latest build, and lists them again."
echo "The update returns once the module answers with its new firmware, so the listing after it"
echo "shows the new build."
cat >"$work/usb-steps.sh" <<'STEPS'
step() { shown "$BIN/updater" "$@" -i "$STORE"; "$BIN/updater" "$@" -i "$STORE" || true; }
step -D
step -D -r D272031D
step -G -U -d "$SERIAL" -u "$URL"
step -D
STEPS
usb_args=(--heartbeat-ms 0 --module "$serial:4:build=1200:version=1.4.0" --router D272031D:4
  --routed 4:0000BEEF:13:7:3.1.4)
shown "$bin/usb-sim" "${usb_args[@]}" -- bash "$work/usb-steps.sh"
BIN=$bin STORE=$work/store SERIAL=$serial URL=$url "$bin/usb-sim" "${usb_args[@]}" \
  -- bash "$work/usb-steps.sh" || true

echo
echo "Local store:"
(cd "$work/store" && find . -type f | sort)
echo
echo "Requests the update server saw:"
cat "$work/requests.log"

echo
if [ "$(id -u)" != 0 ] || ! command -v ip >/dev/null; then
  echo "Discovery and update of simulated network modules: skipped (it needs root, to make a private network"
  echo "namespace for the module query's multicast; run this script as root to see it)."
  exit 0
fi
# A private network: two veth ends, both inside the namespace; the modules
# listen on one end and the updater asks from the other.
ns=tsdemo$$
ip netns add "$ns"
ip -n "$ns" link set lo up
ip -n "$ns" link add tsd0 type veth peer name tsd1
ip -n "$ns" addr add 10.77.0.1/24 dev tsd0
ip -n "$ns" addr add 10.77.0.2/24 dev tsd1
ip -n "$ns" link set tsd0 up
ip -n "$ns" link set tsd1 up
ip -n "$ns" route add 224.0.0.0/4 dev tsd0
ip netns exec "$ns" sh -c 'echo 1 > /proc/sys/net/ipv4/conf/all/accept_local'
sim() {  # one simulated module answering the module query on tsd1
  shown ip netns exec "$ns" "$bin/tessarion-sim" --tcp 10.77.0.2:0 --announce 10.77.0.2 --heartbeat-ms 0 --quiet "$@"
  ip netns exec "$ns" "$bin/tessarion-sim" --tcp 10.77.0.2:0 --announce 10.77.0.2 --heartbeat-ms 0 --quiet "$@" \
    >"$work/sim${#sim_pids[@]}.out" &
  sim_pids+=($!)
  for _ in $(seq 100); do grep -q '^module serial' "$work/sim$((${#sim_pids[@]} - 1)).out" 2>/dev/null && break; sleep 0.02; done
}
sim --serial "$serial" --model 4 --build 1200 --version 1.4.0 --restart-ms 500
sim --serial D272031D --address 2 --model 4 --routed 4:0000BEEF:13:7:3.1.4 --routed 10:0000CAFE:19:1201:1.5.2
netstep() { run ip netns exec "$ns" "$bin/updater" "$@" -i "$work/store" || true; }
echo "Simulated modules on a private network (namespace $ns): $serial, and the router D272031D"
echo "with two modules on its bus."
netstep -D -t TCP
netstep -D -r D272031D -t TCP
# The namespace has a loopback of its own: the update server runs there too.
shown ip netns exec "$ns" "$bin/update-server" --root "$work/repo" --host 127.0.0.1 --port 0 --port-file "$work/nsport"
ip netns exec "$ns" "$bin/update-server" --root "$work/repo" --host 127.0.0.1 --port 0 \
  --port-file "$work/nsport" >/dev/null &
sim_pids+=($!)
for _ in $(seq 100); do [ -s "$work/nsport" ] && break; sleep 0.05; done
echo
echo "Update $serial to the server's latest build, then list the modules again:"
netstep -G -U -d "$serial" -u "http://127.0.0.1:$(cat "$work/nsport")/cgi/u"
netstep -D -t TCP
