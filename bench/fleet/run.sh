#!/usr/bin/env bash
# A fleet update: 8 simulated modules updated at once by 8 `updater -U`
# processes, wall time until the last is done, beside one module updated
# alone (target: at most 1.5 times). Each module gets a firmware file of its
# own (its serial number, 128 KiB of firmware, the loader block); the
# simulators and the updater run with their defaults.
#   - over TCP: 8 tessarion-sim on one host, found by the network's module
#     query, so in a private network namespace made here (root needed);
#   - over USB: 8 modules under one usb-sim (no namespace needed: a module
#     missing from the bus would be looked for with the network query, so
#     when root the USB runs, too, go into the namespace).
#   bench/fleet/run.sh [--table] [runs]      (default 5 runs; BUILD_DIR=build)
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bin
table=""
if [ "${1:-}" = --table ]; then table=1; shift; fi
runs=${1:-5}
row=bench/support/row.py
for p in updater tessarion-sim usb-sim birdtool; do [ -x "$bin/$p" ] || { echo "build $p first ($bin)"; exit 1; }; done
count=8
kib=128

work=$(mktemp -d)
sims=()
ns=""
stop_sims() { for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; sims=(); }
cleanup() {
  stop_sims
  if [ -n "$ns" ]; then ip netns delete "$ns" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

serial() { printf '%08X' $((0x40F58400 + $1)); }
head -c $((kib * 1024)) /dev/urandom >"$work/image.bin"
for i in $(seq "$count"); do
  "$bin/birdtool" create -o "$work/$(serial "$i").bird" --loader 0x10000000:pattern=600,1 \
    --firmware 0x0:@"$work/image.bin" --info 1300 2.11.4 "$(serial "$i")" TessThermo-6 --marker 1300 2.11.4 >/dev/null
done

if [ "$(id -u)" = 0 ]; then
  ns=tsfleet$$
  ip netns add "$ns"
  in_ns() { ip netns exec "$ns" "$@"; }
  in_ns ip link set lo up
  in_ns ip link add tsf0 type veth peer name tsf1
  in_ns ip addr add 10.78.0.1/24 dev tsf0
  in_ns ip addr add 10.78.0.2/24 dev tsf1
  in_ns ip link set tsf0 up
  in_ns ip link set tsf1 up
  in_ns ip route add 224.0.0.0/4 dev tsf0
  in_ns sh -c 'echo 1 > /proc/sys/net/ipv4/conf/all/accept_local'
else
  in_ns() { "$@"; }
fi

# The updates of modules 1..N at once; prints the seconds until the last
# ended, or "failed". Run inside usb-sim for USB (the script is given
# as arguments so that it runs there), directly for TCP.
parallel_script='
bin=$1 work=$2 n=$3 transport=$4
t0=$(date +%s%N)
pids=""
for i in $(seq "$n"); do
  sn=$(printf "%08X" $((0x40F58400 + i)))
  "$bin/updater" -U -d "$sn" -t "$transport" -f "$work/$sn.bird" -i "$work/home$i" -u http://127.0.0.1:9/cgi/u \
    >"$work/update$i.out" 2>&1 &
  pids="$pids $!"
done
ok=1
for p in $pids; do wait "$p" || ok=0; done
t1=$(date +%s%N)
if [ $ok = 1 ]; then awk -v a="$t0" -v b="$t1" "BEGIN { printf \"%.3f\n\", (b - a) / 1e9 }"; else echo failed; fi
'

tcp_run() {  # n: seconds for n modules over TCP
  stop_sims
  for i in $(seq "$1"); do
    ip netns exec "$ns" "$bin/tessarion-sim" --tcp 10.78.0.2:0 --announce 10.78.0.2 --serial "$(serial "$i")" \
      --model 19 --quiet >"$work/sim$i.out" &
    sims+=($!)
    for _ in $(seq 100); do grep -q '^ready tessarion-sim ' "$work/sim$i.out" 2>/dev/null && break; sleep 0.02; done
  done
  in_ns bash -c "$parallel_script" fleet "$bin" "$work" "$1" TCP
  stop_sims
}

usb_run() {  # n: seconds for n modules under one usb-sim holding all 8
  local modules=()
  for i in $(seq "$count"); do modules+=(--module "$(serial "$i"):19"); done
  in_ns "$bin/usb-sim" "${modules[@]}" -- bash -c "$parallel_script" fleet "$bin" "$work" "$1" USB
}

for transport in TCP USB; do
  if [ "$transport" = TCP ] && [ -z "$ns" ]; then
    echo "| fleet over TCP: $count modules at once | not measured: needs root for a private network namespace | – | – | – |"
    continue
  fi
  alone=() all=()
  for _ in $(seq "$runs"); do
    if [ "$transport" = TCP ]; then a=$(tcp_run 1); b=$(tcp_run "$count"); else a=$(usb_run 1); b=$(usb_run "$count"); fi
    [ "$a" = failed ] && { echo "fleet $transport: the lone update failed" >&2; cat "$work/update1.out" >&2; } || alone+=("$a")
    [ "$b" = failed ] && { echo "fleet $transport: an update of the $count failed" >&2; cat "$work"/update*.out >&2; } || all+=("$b")
  done
  figure="fleet over $transport: $count modules updated at once by $count updaters ($kib KiB each)"
  [ "$transport" = USB ] && figure="fleet over USB: $count modules under one usb-sim updated at once by $count updaters ($kib KiB each)"
  if [ -n "$table" ]; then
    python3 $row "$figure" s "≤ 1.5" "${all[*]}" "one module alone" "${alone[*]}" 2
  else
    echo "$figure: ${all[*]} s; one module alone: ${alone[*]} s"
  fi
done
