#!/usr/bin/env bash
# The performance table: every figure beside its anchor or floor, as one
# markdown table, with the machine's load while it ran. Builds what it needs
# in a Release build folder first.
#   bench/run.sh [--quick] [--runs N] [--under-load]
#     --quick       a subset that takes a few minutes: 256 KiB updates, 3 runs,
#                   no recovery, no fleet
#     --runs N      runs per figure (default 5; library and floor alternate)
#     --under-load  every figure taken with every core kept busy (one busy
#                   loop per core, as the shared under-load tool does)
#   BUILD_DIR=build-rel (default)
# The full run takes about 45 minutes on two cores.
set -euo pipefail
cd "$(dirname "$0")/.."
quick="" runs=5 loaded=""
while [ $# -gt 0 ]; do
  case "$1" in
    --quick) quick=1; runs=3 ;;
    --runs) runs=$2; shift ;;
    --under-load) loaded=1 ;;
    *) echo "usage: bench/run.sh [--quick] [--runs N] [--under-load]" >&2; exit 2 ;;
  esac
  shift
done
export BUILD_DIR=${BUILD_DIR:-build-rel}
bin=$BUILD_DIR/bin
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$BUILD_DIR" -j2 --target updater tessarion-sim usb-sim isp-sim sdp-sim birdtool bench_update \
  bench_usb_update bench_link bench_server >/dev/null

load_pids=()
stop_load() { [ ${#load_pids[@]} -gt 0 ] && kill "${load_pids[@]}" 2>/dev/null; wait "${load_pids[@]}" 2>/dev/null || true; load_pids=(); }
trap stop_load EXIT
if [ -n "$loaded" ]; then
  # The same load as the shared under-load tool: one busy loop per core.
  for _ in $(seq "$(nproc)"); do (while :; do :; done) & load_pids+=($!); done
fi

kib=1024
[ -n "$quick" ] && kib=256
load_before=$(cut -d' ' -f1-3 /proc/loadavg)
started=$(date -u '+%Y-%m-%d %H:%M UTC')

echo "Performance table, $started, $(nproc) cores, $runs runs per figure (median, min–max)$([ -n "$quick" ] && echo ", quick subset")"
echo
echo "| figure | measured | anchor or floor | ratio | target |"
echo "|---|---|---|---|---|"
# The update rows take the link's own cost (the module's flash takes no
# time); the rows "with the chip's flash times" are what a user waits for.
"$bin/bench_update" --table --runs "$runs" --kib "$kib"
# Under load without the scheduler's choice of cores: the runs and their
# simulators share core 0 with a busy loop, and every other core has one.
# The figures under --under-load scatter with where the scheduler happens
# to put the updater and the module; these do not.
[ -n "$loaded" ] || "$bin/bench_update" --table --runs "$runs" --kib "$kib" --busy-core
"$bin/bench_usb_update" --table --runs "$runs" --kib "$kib"
if [ -z "$quick" ]; then
  # Full speed: 64-byte packets; the pooled path, whose transfers the packet size bounds.
  "$bin/bench_usb_update" --table --runs "$runs" --kib "$kib" --packet 64 --path pooled
  "$bin/bench_update" --table --runs "$runs" --kib "$kib" --chip-flash
  "$bin/bench_usb_update" --table --runs "$runs" --kib "$kib" --path pooled --chip-flash
fi
"$bin/bench_link" --table --idle-seconds 10 --round-trips 2000 --pair-seconds 1
"$bin/usb-sim" --heartbeat-ms 1000 --module 40F5849A:19 -- \
  "$bin/bench_link" --table --usb 40F5849A --idle-seconds 10 --round-trips 500 --pair-seconds 1
bench/discover/run.sh --table "$runs"
# The link server beside the direct link, from bench_server's lines
# ("  one client   N requests/s   round trip median M us ...").
server_rows() {
  local out rates=() direct=() trips=() direct_trips=() kind
  for _ in $(seq "$runs"); do
    out=$("$bin/bench_server" 2>&1) || { echo "| link server | failed: $(echo "$out" | tail -n 1) | – | – | – |"; return; }
    case "$out" in *skipped*) echo "| link server beside a direct link | not measured: $(echo "$out" | tail -n 1) | – | – | – |"; return ;; esac
    for kind in "one client" "20 clients"; do
      read -r d s dt st < <(echo "$out" | awk -v k="$kind" '
        /^direct link/ { side = "d" } /^through the link server/ { side = "s" }
        index($0, "  " k) == 1 { for (i = 1; i <= NF; ++i) { if ($i == "requests/s") r[side] = $(i - 1); if ($i == "median") t[side] = $(i + 1) } }
        END { print r["d"], r["s"], t["d"], t["s"] }')
      rates+=("$kind:$s") direct+=("$kind:$d") trips+=("$kind:$st") direct_trips+=("$kind:$dt")
    done
  done
  for kind in "one client" "20 clients"; do
    pick() { local v; for v in "$@"; do [ "${v%%:*}" = "$kind" ] && printf '%s ' "${v#*:}"; done; }
    python3 bench/support/row.py "link server, $kind: requests per second" "/s" "–" "$(pick "${rates[@]}")" \
      "direct link" "$(pick "${direct[@]}")" 0
    python3 bench/support/row.py "link server, $kind: round trip (median)" "µs" "–" "$(pick "${trips[@]}")" \
      "direct link" "$(pick "${direct_trips[@]}")" 1
  done
}
server_rows
if [ -z "$quick" ]; then
  bench/recovery/run.sh --table "$runs"
  bench/fleet/run.sh --table "$runs"
  # Whether the USB fleet's time is the library's or the emulation's: the
  # same fleet of firmware stages by the library and by minimal clients.
  "$bin/bench_usb_update" --table --fleet 8 --runs "$runs" --kib 128 --path uei
  bench/recovery/imx.sh --table "$runs"
fi

stop_load
echo
echo "Load average (1, 5, 15 min) before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)." \
  "Under load applied: $([ -n "$loaded" ] && echo "yes, $(nproc) busy loops" || echo no)."
