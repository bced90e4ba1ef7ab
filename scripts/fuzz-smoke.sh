#!/usr/bin/env bash
# Runs every fuzz target in BIN for SECONDS each, starting from its seed corpus
# (fuzz/NAME/corpus, copied so the run does not change the committed seeds),
# JOBS targets at a time (default 2):
#   scripts/fuzz-smoke.sh BIN [SECONDS] [JOBS]
# Prints each target's executions; any crash, hang or sanitizer report fails.
set -euo pipefail
bin=$1
seconds=${2:-10}
parallel=${3:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# one NAME: a run of fuzz_NAME; its log is shown when it fails.
one() {
  local name=$1 f=$bin/fuzz_$1
  mkdir -p "$work/$name"
  if [ -d "$root/fuzz/$name/corpus" ]; then cp -r "$root/fuzz/$name/corpus/." "$work/$name/"; fi
  # A unit may take up to a minute: the link-server target waits up to six
  # times ten seconds for its marker before it calls the server stuck, which
  # a starved machine needs; a shorter limit here would call slow stuck.
  if ! "$f" -max_total_time="$seconds" -timeout=90 -print_final_stats=1 "$work/$name" >"$work/$name.log" 2>&1; then
    echo "-- fuzz $name FAILED:"
    tail -n 80 "$work/$name.log"
    return 1
  fi
  local runs
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/$name.log")
  if [ -n "$runs" ]; then
    echo "-- fuzz $name: $runs executions in ${seconds}s"
  else
    echo "-- fuzz $name: $(tail -n 1 "$work/$name.log")"
  fi
}

names=()
for f in "$bin"/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  names+=("${name#fuzz_}")
done
[ "${#names[@]}" -gt 0 ] || { echo "fuzz-smoke: no fuzz targets in $bin" >&2; exit 1; }

failed=0
running=0
for name in "${names[@]}"; do
  one "$name" &
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done
exit "$failed"
