#!/usr/bin/env bash
# Wall time of `updater -D -t TCP` and `updater -D -r ROUTER -t TCP` against
# simulated modules, and where it goes. The module query is multicast, so the
# whole run happens in a private network namespace made here (root needed).
#   bench/discover/run.sh [runs]      (default 5 runs per row; BUILD_DIR=build)
#   bench/discover/run.sh --table N   rows of bench/run.sh's table: `updater -D`
#                                     over USB (usb-sim) with 3 modules beside 1,
#                                     and -D -t TCP with 8 beside the query's wait
# The listing costs a fixed wait (the query ends 2 s after the last answer)
# plus a connect and six reads per module: timing 0, 1, 4 and 8 modules
# separates the two. The bus scan costs one probe per even address plus the
# reads of each module found.
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bin
table=""
runs=${1:-5}
if [ "${1:-}" = --table ]; then table=1; runs=${2:-5}; fi
row=bench/support/row.py

# Milliseconds `updater -D` takes under usb-sim with N modules (the time
# inside usb-sim: its own start and end are not the updater's).
usb_list_ms() {
  local modules=()
  for i in $(seq "$1"); do modules+=(--module "$(printf '%08X' $((0x40F58400 + i)))":19); done
  "$bin/usb-sim" --heartbeat-ms 1000 "${modules[@]}" -- sh -c \
    't0=$(date +%s%N); "$0" -D -i "$1" -u http://127.0.0.1:9/cgi/u >/dev/null; t1=$(date +%s%N); echo $(((t1 - t0) / 1000000))' \
    "$bin/updater" "$(mktemp -d)"
}
if [ -n "$table" ]; then
  one=() three=()
  for _ in $(seq "$runs"); do
    one+=("$(usb_list_ms 1)")
    three+=("$(usb_list_ms 3)")
  done
  secs() { for v in "$@"; do awk -v v="$v" 'BEGIN { printf "%.3f ", v / 1000 }'; done; }
  python3 $row "updater -D over USB (usb-sim), 3 modules" s "–" "$(secs "${three[@]}")" "1 module" "$(secs "${one[@]}")"
fi

if [ "$(id -u)" != 0 ]; then
  if [ -n "$table" ]; then
    echo "| updater -D -t TCP, 8 modules | not measured: needs root for a private network namespace | – | – | – |"
  else
    echo "bench/discover: needs root for a private network namespace; skipped"
  fi
  exit 0
fi
for p in updater tessarion-sim; do [ -x "$bin/$p" ] || { echo "build $p first ($bin)"; exit 1; }; done

ns=tsbench$$
ip netns add "$ns"
trap 'ip netns pids "$ns" 2>/dev/null | xargs -r kill 2>/dev/null; ip netns delete "$ns"' EXIT
in_ns() { ip netns exec "$ns" "$@"; }
in_ns ip link set lo up
in_ns ip link add tsb0 type veth peer name tsb1
in_ns ip addr add 10.77.0.1/24 dev tsb0
in_ns ip addr add 10.77.0.2/24 dev tsb1
in_ns ip link set tsb0 up
in_ns ip link set tsb1 up
in_ns ip route add 224.0.0.0/4 dev tsb0
# Both ends are this host's: accept a local source address on arrival.
in_ns sh -c 'echo 1 > /proc/sys/net/ipv4/conf/all/accept_local'

work=$(mktemp -d)
sims=()
start_sim() {  # args...: one simulated module announcing on tsb1
  # Not through in_ns: a function in the background would be a subshell, and
  # its pid not the simulator's (ip netns exec becomes the program).
  ip netns exec "$ns" "$bin/tessarion-sim" --tcp 10.77.0.2:0 --announce 10.77.0.2 --heartbeat-ms 0 --quiet "$@" \
    >"$work/sim${#sims[@]}.out" &
  sims+=($!)
  for _ in $(seq 100); do grep -q '^ready tessarion-sim ' "$work/sim$((${#sims[@]} - 1)).out" 2>/dev/null && break; sleep 0.02; done
}
stop_sims() { for p in "${sims[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; sims=(); }

# Median and spread (min-max) of `runs` wall times, in ms, of one command.
time_runs() {
  local times=()
  for _ in $(seq "$runs"); do
    local t0 t1
    t0=$(date +%s%N)
    in_ns "$bin/updater" "$@" -i "$work" >"$work/last.out" 2>&1
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%6d ms  (%d..%d)", a[int((NR+1)/2)], a[1], a[NR]}'
}

if [ -n "$table" ]; then
  for i in $(seq 8); do start_sim --serial "$(printf '%08X' $((0x40F58400 + i)))" --model 19; done
  eight=()
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    in_ns "$bin/updater" -D -t TCP -i "$work" >"$work/last.out" 2>&1
    t1=$(date +%s%N)
    [ "$(grep -c '\[10.77.0.2\]' "$work/last.out" || true)" = 8 ] || { echo "-D -t TCP did not list 8 modules" >&2; cat "$work/last.out" >&2; }
    eight+=("$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }')")
  done
  stop_sims
  python3 $row "updater -D -t TCP, 8 modules (private namespace)" s "–" "${eight[*]}" \
    "the query's fixed wait" "2.0"
  rm -rf "$work"
  exit 0
fi

echo "updater -D -t TCP, $runs runs each: median (min..max)"
for n in 0 1 4 8; do
  stop_sims
  for i in $(seq "$n"); do start_sim --serial "$(printf '%08X' $((0x40F58400 + i)))" --model 19; done
  printf '  %d modules  %s  listed: %s\n' "$n" "$(time_runs -D -t TCP)" "$(grep -c '\[10.77.0.2\]' "$work/last.out" || true)"
done
stop_sims

echo "updater -D -r D272031D -t TCP (router at 2, 125 bus addresses probed), $runs runs each"
for k in 0 2 8; do
  routed=()
  for i in $(seq "$k"); do routed+=(--routed "$((2 + 2 * i)):$(printf '%08X' $((0xBEEF00 + i)))"); done
  start_sim --serial D272031D --address 2 "${routed[@]}"
  printf '  %d routed   %s  listed: %s\n' "$k" "$(time_runs -D -r D272031D -t TCP)" \
    "$(grep -c '\[10.77.0.2\]' "$work/last.out" || true)"
  stop_sims
done
[ -n "${KEEP:-}" ] && cat "$work"/last.out "$work"/sim*.out
rm -rf "$work"
