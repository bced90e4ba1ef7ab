#!/usr/bin/env bash
# The updater's firmware commands end to end without hardware or internet:
# a local update server on loopback serves a small firmware repository made
# with birdtool, and the updater lists, fetches and stores builds from it.
#   scripts/demo.sh            (builds first if needed)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
bin=$build/bin
if [ ! -x "$bin/updater" ] || [ ! -x "$bin/update-server" ] || [ ! -x "$bin/birdtool" ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" >/dev/null
  cmake --build "$build" -j"$(nproc)" --target updater update-server birdtool
fi

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

serial=40F5849A
model=TessHub-Quad
mkdir -p "$work/repo/$serial" "$work/store"
for b in 1200:1.4.0 1201:1.5.2; do
  build=${b%%:*}; version=${b#*:}
  "$bin/birdtool" create -o "$work/repo/$serial/$build.bird" \
    --loader 0x10000000:pattern=2048,1 --firmware 0x10008000:pattern=16384,"$build" \
    --info "$build" "$version" 00000000 "$model" >/dev/null
done
echo "eyJhbGciOiJIUzI1NiJ9.eyJzbiI6IjQwRjU4NDlBIiwiZmVhdHMiOlsiYmFzZSJdfQ.c2lnbmF0dXJl" \
  > "$work/repo/$serial/token.jwt"

"$bin/update-server" --root "$work/repo" --host 127.0.0.1 --port 0 \
  --port-file "$work/port" --log "$work/requests.log" >/dev/null &
server_pid=$!
for _ in $(seq 100); do [ -s "$work/port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(cat "$work/port")/cgi/u"

step() { echo; echo "\$ updater $*"; "$bin/updater" "$@" -u "$url" -i "$work/store" || true; }
step -B -d "$serial"
step -J -d "$serial"
step -G -d "$serial"
step -G -d "$serial" -b 1200
step -L -d "$serial"
echo
echo "Local store:"
(cd "$work/store" && find . -type f | sort)
echo
echo "Requests the update server saw:"
cat "$work/requests.log"
