#!/usr/bin/env bash
# A long headless run of scripted play (not part of CI): the game for FRAMES
# frames (default 1,000,000), a coin, a start and some play every 5,000 frames.
# Samples the resident memory once a second and reports it at the first sample
# past frame 10,000 (by the measured rate) and at the end, with the run's figures.
# Usage: tools/soak.sh TARVOK_EXECUTABLE INVADERS_ROM [FRAMES]
set -euo pipefail
tarvok=$1
rom=$2
frames=${3:-1000000}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/roms/invaders"
cp "$rom" "$work/roms/invaders/invaders.rom"
keys=""
for ((f = 100; f + 600 < frames && f < 1000000; f += 5000)); do
  keys+="$f:C,$((f + 60)):X,$((f + 400))-$((f + 460)):RIGHT,$((f + 470)):SPACE,$((f + 500))-$((f + 560)):LEFT+SPACE,"
done
keys=${keys%,}
cd "$work"
start=$(date +%s.%N)
"$tarvok" --headless --frames="$frames" --keys="$keys" --stats > /dev/null 2> stats.txt &
pid=$!
: > rss.txt
while kill -0 "$pid" 2>/dev/null; do
  now=$(date +%s.%N)
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status" 2>/dev/null || true)
  [ -n "$rss" ] && echo "$(echo "$now - $start" | bc) $rss" >> rss.txt
  sleep 1
done
wait "$pid"
status=$?
cat stats.txt
rate=$(grep -oE '[0-9.]+ frames/s' stats.txt | cut -d' ' -f1)
past10k=$(awk -v rate="$rate" '$1 * rate >= 10000 {print $2; exit}' rss.txt)
last=$(tail -n 1 rss.txt | cut -d' ' -f2)
max=$(sort -k2 -n rss.txt | tail -n 1 | cut -d' ' -f2)
echo "status $status; resident memory after frame 10,000: ${past10k:-?} KiB, at the end: ${last:-?} KiB, highest: ${max:-?} KiB ($(wc -l < rss.txt) samples)"
[ "$status" -eq 0 ]
