#!/usr/bin/env bash
# Wall time of an LPC17xx recovery of a 256 KiB image at 115200 baud into
# isp-sim as it behaves by default, like the chip (bytes move at the line
# rate, 10 bits a byte; a sector erase takes 105 ms, programming 1.05 ms per
# 256 bytes), for
#   - the updater (-U -t RECOVER -f FILE: fingerprint, unlock, erase, program, go),
#   - lpc21isp (Debian's independent ISP host) with the same image on the
#     same simulator,
#   - the floor: the image as the ISP data protocol carries it (45 bytes a
#     uuencoded line with its line end, a checksum line after every 20 lines
#     and after the last) at 10 bits per byte, plus the chip's time to erase
#     the sectors the image covers and to program its 256-byte pages.
# The image is LPC17xx firmware as a linker lays it out (a vector table
# whose words 0-7 sum to zero, then code). Each run starts a fresh
# simulator and checks the flash it leaves. About 2 minutes.
#   bench/recovery/run.sh            (BUILD_DIR=build)
#   bench/recovery/run.sh --table N  N alternating runs of each tool, as rows
#                                    of bench/run.sh's table
set -euo pipefail
cd "$(dirname "$0")/../.."
bin=${BUILD_DIR:-build}/bin
table=""
runs=1
if [ "${1:-}" = --table ]; then table=1; runs=${2:-5}; fi
for p in updater isp-sim birdtool; do [ -x "$bin/$p" ] || { echo "build $p first ($bin)"; exit 1; }; done
lpc21isp=/usr/bin/lpc21isp
[ -x "$lpc21isp" ] || { echo "bench/recovery: lpc21isp is missing (scripts/install-deps.sh installs it)"; exit 1; }

baud=115200
size=$((256 * 1024))
fingerprint="1A2B3C4D 00000000 5E6F7081 92A3B4C5"
work=$(mktemp -d)
isp_pid=""
cleanup() {
  if [ -n "$isp_pid" ]; then kill "$isp_pid" 2>/dev/null || true; wait "$isp_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

python3 - "$work/image.bin" "$size" <<'EOF'
import os, struct, sys
words = [0x10008000] + [0xC1 + 2 * i for i in range(1, 7)]
words.append(-sum(words) & 0xFFFFFFFF)
open(sys.argv[1], 'wb').write(struct.pack('<8I', *words) + os.urandom(int(sys.argv[2]) - 32))
EOF
# The recovery build: the image scrambled for the chip, then the end marker.
"$bin/birdtool" create -o "$work/recovery.bird" --firmware 0x0:@"$work/image.bin" --firmware 0x70000:fill=4 \
  --info 1300 1.6.0 4A3C0F11 BENCH --scramble $(printf '0x%s ' $fingerprint) >/dev/null

start_isp() {
  [ -z "$isp_pid" ] || { kill "$isp_pid" 2>/dev/null || true; wait "$isp_pid" 2>/dev/null || true; }
  rm -f "$work/flash.bin" "$work/isp.out"
  "$bin/isp-sim" --dump "$work/flash.bin" --unique-id "$(echo $fingerprint | tr " " ,)" \
    >"$work/isp.out" &
  isp_pid=$!
  for _ in $(seq 200); do grep -q '^ready isp-sim ' "$work/isp.out" 2>/dev/null && break; sleep 0.02; done
  pty=$(sed -n 's/^pty //p' "$work/isp.out")
  [ -n "$pty" ] || { echo "isp-sim did not start"; exit 1; }
}

# Milliseconds of wall time of a command; its output goes to $work/last.out.
time_ms() {
  local t0 t1
  t0=$(date +%s%N)
  "$@" >"$work/last.out" 2>&1 || { echo "failed: $*"; cat "$work/last.out"; exit 1; }
  t1=$(date +%s%N)
  echo $(((t1 - t0) / 1000000))
}

# Whether the flash holds the image; `patched` leaves out the vector
# checksum word at 0x1C, which lpc21isp fills in.
flash_ok() {
  python3 - "$work/flash.bin" "$work/image.bin" "${1:-}" <<'EOF'
import sys
flash, image = open(sys.argv[1], 'rb').read(), open(sys.argv[2], 'rb').read()
got = flash[:len(image)]
if sys.argv[3] == 'patched':
    got, image = got[:0x1C] + got[0x20:], image[:0x1C] + image[0x20:]
sys.exit(0 if got == image else 1)
EOF
}

[ -n "$table" ] || echo "LPC17xx recovery of $((size / 1024)) KiB at $baud baud into isp-sim (the chip's timing)"

updater_all=() lpc_all=()
for _ in $(seq "$runs"); do
  start_isp
  updater_ms=$(time_ms "$bin/updater" -U -t RECOVER -s "$pty" -o "$baud" -f "$work/recovery.bird" \
    -i "$work" -u http://127.0.0.1:1/cgi/u)
  flash_ok || { echo "updater: the flash does not hold the image"; exit 1; }
  reported=$(sed -n 's/^Update time: \(.*\) sec$/\1/p' "$work/last.out")
  updater_all+=("$updater_ms")

  start_isp
  lpc_ms=$(time_ms "$lpc21isp" -bin -donotstart "$work/image.bin" "$pty" "$baud" 14746)
  flash_ok patched || { echo "lpc21isp: the flash does not hold the image"; exit 1; }
  lpc_all+=("$lpc_ms")
done
kill "$isp_pid" 2>/dev/null || true; wait "$isp_pid" 2>/dev/null || true; isp_pid=""

# The floor's three parts, in ms: the data lines on the wire, the erase of
# the sectors the image covers (4 KB sectors below 64 KB, 32 KB above) and
# the programming of its 256-byte pages, at the chip's times isp-sim uses.
read -r line_ms erase_ms program_ms < <(python3 - "$work/image.bin" "$baud" <<'EOF'
import sys
data, baud = open(sys.argv[1], 'rb').read(), int(sys.argv[2])
wire, lines, total = 0, 0, 0
for at in range(0, len(data), 45):
    chunk = data[at:at + 45]
    wire += 1 + 4 * ((len(chunk) + 2) // 3) + 2  # count character, groups, "\r\n"
    total += sum(chunk)
    lines += 1
    if lines % 20 == 0 or at + 45 >= len(data):
        wire += len("%d\r\n" % total)
        total = 0
starts = [s * 0x1000 for s in range(16)] + [0x10000 + s * 0x8000 for s in range(14)]
sectors = sum(1 for start in starts if start < len(data))
pages = (len(data) + 255) // 256
print(wire * 10 * 1000 // baud, sectors * 105, pages * 105 // 100)
EOF
)
floor_ms=$((line_ms + erase_ms + program_ms))

if [ -n "$table" ]; then
  secs() { for v in "$@"; do awk -v v="$v" 'BEGIN { printf "%.3f ", v / 1000 }'; done; }
  row=bench/support/row.py
  python3 $row "LPC recovery $((size / 1024)) KiB at $baud baud (isp-sim, chip timing): updater" s \
    "no slower than lpc21isp" "$(secs "${updater_all[@]}")" "lpc21isp" "$(secs "${lpc_all[@]}")" 2
  python3 $row "LPC recovery $((size / 1024)) KiB: updater beside the floor (line + erase + programming)" s "–" \
    "$(secs "${updater_all[@]}")" "floor" "$(secs "$floor_ms")" 2
  exit 0
fi

row() { awk -v name="$1" -v ms="$2" -v floor="$floor_ms" \
  'BEGIN { printf "  %-50s %9.2f s  %6.2f x floor\n", name, ms / 1000, ms / floor }'; }
echo
printf '  %-50s %11s  %14s\n' "" "wall time" "vs floor"
row "updater -U -t RECOVER (whole run)" "$updater_ms"
row "lpc21isp -bin (whole run)" "$lpc_ms"
row "floor: line time + erase + programming" "$floor_ms"
row "  line time of the data lines and checksums" "$line_ms"
row "  erase of the $((erase_ms / 105)) sectors the image covers" "$erase_ms"
row "  programming of its 256-byte pages" "$program_ms"
echo
echo "  The updater's own \"Update time\": ${reported:-?} s. Both tools also synchronise and read the"
echo "  chip's identity; the updater erases all 30 sectors, as a recovery always does."
