#!/usr/bin/env bash
# Wall time of an i.MX RT1050 live-loader download over serial at 115200
# baud into sdp-sim as it behaves by default, like the chip's UART (bytes
# move at the line rate, 10 bits a byte, both ways), for
#   - the updater (-U -t RECOVER -s PORT -f FILE): timed from its start to
#     the ROM's jump to the loader (reading and checking the file, opening
#     the port, the status check, the image write, the jump). What follows,
#     the live loader's firmware stage, goes over USB, which sdp-sim does not
#     offer: the updater is ended there.
#   - imx_uart (Debian's imx-usb-loader, an independent host of the protocol)
#     with the same image on the same simulator, from its start to the same
#     jump, configured for this chip's RAM (docs/sdp-sim.md);
#   - the floor: the least a host must put on the line to load and start the
#     image: the write command, the image, the ROM's 8-byte answer, the jump
#     command, at 10 bits per byte.
# The image is a 64 KiB live loader with an image vector table at 0x400,
# loaded at the start of DTCM. Each run starts a fresh simulator (a jump
# leaves the ROM deaf) and checks the image it received. About 2 minutes.
#   bench/recovery/imx.sh            (BUILD_DIR=build)
#   bench/recovery/imx.sh --table N  N alternating runs of each tool, as rows
#                                    of bench/run.sh's table
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=$(realpath -m "${BUILD_DIR:-build}/bin")
table=""
runs=1
if [ "${1:-}" = --table ]; then table=1; runs=${2:-5}; fi
for p in updater sdp-sim birdtool; do [ -x "$bin/$p" ] || { echo "build $p first ($bin)"; exit 1; }; done
imx_uart=/usr/bin/imx_uart
[ -x "$imx_uart" ] || { echo "bench/recovery: imx_uart is missing (scripts/install-deps.sh installs imx-usb-loader)"; exit 1; }

baud=115200
size=$((64 * 1024))
load=0x20000000
work=$(mktemp -d)
sim_pid=""
stop_sim() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  sim_pid=""
}
cleanup() { stop_sim; rm -rf "$work"; }
trap cleanup EXIT

# The image: random code with an image vector table at 0x400 (header,
# entry, boot data, self) and its boot data (start, length).
python3 - "$work/loader.img" "$size" <<'EOF'
import os, struct, sys
size = int(sys.argv[2])
image = bytearray(os.urandom(size))
struct.pack_into('<8I', image, 0x400, 0x412000D1, 0x20001000, 0, 0, 0x20000420, 0x20000400, 0, 0)
struct.pack_into('<3I', image, 0x420, 0x20000000, size, 0)
open(sys.argv[1], 'wb').write(image)
EOF
# The same image as the updater takes it: a loader block at its address,
# started at the vector table; a firmware block for the later stage.
"$bin/birdtool" create -o "$work/live.bird" --loader "$load:@$work/loader.img" --loader-entry 0x20000400 \
  --firmware 0x60000000:pattern=256 >/dev/null
# imx_uart's description of the chip: transfers of 1024 bytes, DTCM and
# OCRAM, then one work item (load, jump by the image's header).
printf '%s\n' imxrt1050 "hid,1024,0x20000000,0x20000000,128K,0x20200000,512K" \
  "loader.img:load $load,jump header" >"$work/imxrt1050.conf"

start_sim() {
  stop_sim
  rm -rf "$work/dump" "$work/sim.out"
  mkdir "$work/dump"
  # imx_uart reads a status word once the image runs: the image prints one.
  "$bin/sdp-sim" --dump-dir "$work/dump" --banner loader >"$work/sim.out" &
  sim_pid=$!
  for _ in $(seq 200); do grep -q '^ready sdp-sim ' "$work/sim.out" 2>/dev/null && break; sleep 0.02; done
  pty=$(sed -n 's/^pty //p' "$work/sim.out")
  [ -n "$pty" ] || { echo "sdp-sim did not start"; exit 1; }
}

# Milliseconds from the start of a command to the ROM's jump, to its first
# status line and to the last image written; the command is then left to
# end by itself (imx_uart, whose status must be 0) or ended (the updater,
# whose next stage has nothing to reach).
to_jump_ms() {
  local mode=$1
  shift
  python3 - "$work/sim.out" "$work/last.out" "$mode" "$@" <<'EOF'
import os, signal, subprocess, sys, time
sim_out, log, mode, cmd = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
seen = {}
with open(log, 'wb') as out:
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, cwd=os.path.dirname(sim_out))
    while time.monotonic() - t0 < 300 and 'jump' not in seen:
        text = open(sim_out, 'rb').read()
        for key, mark in (('status', b'\nstatus\n'), ('written', b'\nwritten 0x'), ('jump', b'\njump 0x')):
            if key not in seen and mark in text:
                seen[key] = time.monotonic()
        if p.poll() is not None and mode == 'ends':
            break
        time.sleep(0.002)
    if mode == 'ended' or 'jump' not in seen:
        p.send_signal(signal.SIGTERM)
    try:
        status = p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        status = p.wait()
if 'jump' not in seen or (mode == 'ends' and status != 0):
    sys.exit("no jump (status %s): %s" % (status, " ".join(cmd)))
print(*(int((seen.get(k, seen['jump']) - t0) * 1000) for k in ('jump', 'status', 'written')))
EOF
}

image_ok() { cmp -s "$work/dump/$(printf '%08X' $((load))).bin" "$work/loader.img"; }

[ -n "$table" ] || echo "i.MX live-loader download of $((size / 1024)) KiB at $baud baud into sdp-sim (paced)"

updater_all=() updater_rom=() imx_all=()
for _ in $(seq "$runs"); do
  start_sim
  times=$(to_jump_ms ended "$bin/updater" -U -t RECOVER -s "$pty" -d 1234ABCD -f "$work/live.bird" -i "$work" \
    -u http://127.0.0.1:1/cgi/u) || { echo "updater: $times"; cat "$work/last.out"; exit 1; }
  image_ok || { echo "updater: the ROM did not receive the image"; cat "$work/sim.out"; exit 1; }
  read -r ms updater_status updater_written <<<"$times"
  updater_all+=("$ms")
  updater_rom+=("$((ms - updater_status))")

  start_sim
  times=$(to_jump_ms ends "$imx_uart" -N -n "$pty" "$work/imxrt1050.conf") || {
    echo "imx_uart: $times"
    cat "$work/last.out"
    exit 1
  }
  image_ok || { echo "imx_uart: the ROM did not receive the image"; cat "$work/sim.out"; exit 1; }
  read -r ms imx_status imx_written <<<"$times"
  imx_all+=("$ms")
done
stop_sim

# Write command, image, answer, jump command: 16 + size + 8 + 16 bytes.
floor_ms=$(((16 + size + 8 + 16) * 10 * 1000 / baud))

if [ -n "$table" ]; then
  secs() { for v in "$@"; do awk -v v="$v" 'BEGIN { printf "%.3f ", v / 1000 }'; done; }
  row=bench/support/row.py
  figure="i.MX live-loader download $((size / 1024)) KiB at $baud baud (sdp-sim, paced), start to jump"
  python3 $row "$figure: updater" s "–" "$(secs "${updater_all[@]}")" "imx_uart" "$(secs "${imx_all[@]}")" 2
  python3 $row "$figure: updater beside the floor (line time)" s "–" \
    "$(secs "${updater_all[@]}")" "floor" "$(secs "$floor_ms")" 2
  python3 $row "$figure: imx_uart beside the floor" s "–" "$(secs "${imx_all[@]}")" "floor" "$(secs "$floor_ms")" 2
  # What is left once the updater found the ROM (an LPC probe and the port's
  # 1 s set-up come first).
  python3 $row "i.MX live-loader download: updater from the ROM's first status check to the jump" s "–" \
    "$(secs "${updater_rom[@]}")" "floor" "$(secs "$floor_ms")" 2
  exit 0
fi

row() { awk -v name="$1" -v ms="$2" -v floor="$floor_ms" \
  'BEGIN { printf "  %-50s %9.2f s  %6.2f x floor\n", name, ms / 1000, ms / floor }'; }
part() { awk -v name="$1" -v ms="$2" 'BEGIN { printf "    %-48s %9.2f s\n", name, ms / 1000 }'; }
echo
printf '  %-50s %11s  %14s\n' "" "to the jump" "vs floor"
row "updater -U -t RECOVER" "${updater_all[0]}"
part "to the ROM's first status check" "$updater_status"
part "then to the image written" "$((updater_written - updater_status))"
part "then to the jump" "$((${updater_all[0]} - updater_written))"
row "imx_uart -N -n" "${imx_all[0]}"
part "to the ROM's first status check" "$imx_status"
part "then to the image written" "$((imx_written - imx_status))"
part "then to the jump" "$((${imx_all[0]} - imx_written))"
row "floor: line time of command, image, answer, jump" "$floor_ms"
echo
echo "  Before its first status check the updater probes the line for an LPC boot ROM, opens the"
echo "  port again (waiting 1 s after opening it) and finds the ROM's command boundary."
