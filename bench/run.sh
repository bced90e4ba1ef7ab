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
# The full run takes about an hour on two cores.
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
  bench_usb_update bench_link >/dev/null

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
"$bin/bench_update" --table --runs "$runs" --kib "$kib"
"$bin/bench_usb_update" --table --runs "$runs" --kib "$kib"
if [ -z "$quick" ]; then
  # Full speed: 64-byte packets; the pooled path, whose transfers the packet size bounds.
  "$bin/bench_usb_update" --table --runs "$runs" --kib "$kib" --packet 64 --path pooled
fi
"$bin/bench_link" --table --idle-seconds 10 --round-trips 2000 --pair-seconds 1
"$bin/usb-sim" --heartbeat-ms 1000 --module 40F5849A:19 -- \
  "$bin/bench_link" --table --usb 40F5849A --idle-seconds 10 --round-trips 500 --pair-seconds 1
bench/discover/run.sh --table "$runs"
if [ -x "$bin/bench_link_server" ]; then
  "$bin/bench_link_server" --table
else
  echo "| link-server requests/s and round trip beside a direct link | not measured: bench_link_server is not in this build | – | – | – |"
fi
if [ -z "$quick" ]; then
  bench/recovery/run.sh --table "$runs"
  bench/fleet/run.sh --table "$runs"
fi
echo "| i.MX live-loader download over serial beside imx_uart and the line rate | not measured: sdp-sim does not pace its line | – | – | – |"

stop_load
echo
echo "Load average (1, 5, 15 min) before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)." \
  "Under load applied: $([ -n "$loaded" ] && echo "yes, $(nproc) busy loops" || echo no)."
