#!/usr/bin/env bash
# The game window on a virtual X server, checked with public X tools: title and
# size, a screenshot showing the game, the frame-rate display, the C key, and
# ESC ending the program with status 0.
# Usage: window_under_xvfb.sh TARVOK_EXECUTABLE SHARED_ROMS_DIR
# Exits 77 (skipped) when a tool or the game image is missing.
set -u
tarvok=$1
roms=$2
skip() { echo "SKIPPED: $*"; exit 77; }
for tool in Xvfb xdotool xwininfo import convert compare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
[ -f "$roms/invaders.rom" ] || skip "$roms/invaders.rom is absent"

work=$(mktemp -d)
xvfb_pid=
game_pid=
cleanup() {
  [ -n "$game_pid" ] && kill "$game_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}

export XDG_STATE_HOME="$work/state"  # the quick save slot goes there
mkdir -p "$work/roms/invaders"
cp "$roms/invaders.rom" "$work/roms/invaders/"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "FAILED: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

# start ARGS...: runs the game in the scratch directory and waits for its window.
start() {
  (cd "$work" && exec "$tarvok" "$@" >"$work/out.txt" 2>"$work/err.txt") &
  game_pid=$!
  window=$(timeout 20 xdotool search --sync --onlyvisible --name '^SPACE INVADERS \(TARVOK EMU\)$' | head -n 1)
  [ -n "$window" ] || { echo "FAILED: no window appeared"; cat "$work/err.txt"; exit 1; }
}
# tap KEY: a key held as a person holds it (about 100 ms), not a synthetic
# press and release within one frame, which raylib would not see. When the key
# closed the window, its release goes to the server, so that no key stays down
# for the next window.
tap() {
  xdotool keydown --window "$window" "$1"; sleep 0.1
  xdotool keyup --window "$window" "$1" 2>/dev/null || xdotool keyup "$1"
}
# stop: ESC, then the program must end with status 0.
stop() {
  tap Escape
  local status=0
  for _ in $(seq 100); do kill -0 "$game_pid" 2>/dev/null || break; sleep 0.1; done
  wait "$game_pid"; status=$?
  game_pid=
  check "ESC ends the program with status 0 (got $status)" [ "$status" -eq 0 ]
}
size() { xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
shot() { import -window "$window" "$work/$1.png"; }
# Share of the picture's pixels that are exactly this colour: those pixels are
# marked in a colour the game never shows, everything else goes black, the marks white.
share() {
  convert "$work/$1.png" ${3:-} -alpha off -fill '#FE01FD' -opaque "$2" -fill black +opaque '#FE01FD' \
    -fill white -opaque '#FE01FD' -format '%[fx:mean]' info:
}
# Number of pixels that differ between two screenshots within a region.
differing() { compare -metric AE -extract "$3" "$work/$1.png" "$work/$2.png" null: 2>&1 | cut -d' ' -f1; }
between() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }

# Default scale: 448 x 512, the attract screen, no frame rate shown. The
# session's keys are recorded, to be played back headless at the end.
start --record=played.keys --screenshot=played.png --stats
check "title and default size 448x512 (got $(size))" [ "$(size)" = 448x512 ]
sleep 3
shot attract
white=$(share attract '#FFFFFF')
check "the game's white text on black ($white of the pixels white)" between "$white" 0.01 0.3
check "no frame-rate display without -f" [ "$(share attract '#009E2F' '-crop 90x24+0+0')" = 0 ]
before=$(share attract '#FFFFFF' '-crop 160x40+288+472')
tap c
sleep 1
shot credit
after=$(share credit '#FFFFFF' '-crop 160x40+288+472')
check "C changes the credit digits ($before -> $after)" [ "$before" != "$after" ]
tap x
sleep 7  # the rack is drawn, then the cannon appears
shot playing
check "X starts a game: the screen changes" [ "$(share playing '#FFFFFF')" != "$(share credit '#FFFFFF')" ]
cannonRow=448x24+0+428
xdotool keydown --window "$window" Right; sleep 1; xdotool keyup --window "$window" Right
shot right
check "Right moves the cannon" [ "$(differing playing right $cannonRow)" -gt 0 ]
xdotool keydown --window "$window" Left; sleep 0.5; xdotool keyup --window "$window" Left
shot left
check "Left moves the cannon" [ "$(differing right left $cannonRow)" -gt 0 ]
xdotool keydown --window "$window" space; sleep 0.15
shot fired
xdotool keyup --window "$window" space
check "Space fires: a shot above the cannon" [ "$(differing left fired 448x128+0+300)" -gt 0 ]
# P pauses: the picture stays still; P again resumes.
tap p
sleep 0.5
shot paused1
sleep 1
shot paused2
check "P pauses: the picture stays ($(differing paused1 paused2 448x512+0+0) pixels changed)" [ "$(differing paused1 paused2 448x512+0+0)" -eq 0 ]
tap p
sleep 1
shot resumed
check "P again resumes" [ "$(differing paused2 resumed 448x512+0+0)" -gt 0 ]
# F11: full screen, the picture scaled to fit (4x on 1280x1024: 896x1024) and centred.
tap F11
sleep 1
check "F11 makes the window full screen (got $(size))" [ "$(size)" = 1280x1024 ]
shot full
check "the sides beside the picture stay black" [ "$(share full '#000000' '-crop 190x1024+0+0')" = 1 ]
check "the picture fills the middle" between "$(share full '#FFFFFF' '-crop 896x1024+192+0')" 0.01 0.3
check "down to the bottom (its lower half has the shields and the ground line)" \
  between "$(share full '#FFFFFF' '-crop 896x512+192+512')" 0.005 0.3
tap F11
sleep 1
check "F11 again returns to 448x512 (got $(size))" [ "$(size)" = 448x512 ]
# F5 saves to the quick slot, F9 loads it, Backspace held rewinds.
title() { xdotool getwindowname "$window"; }
sleep 1
tap F5
sleep 0.3
check "F5 says saved in the title (got '$(title)')" [ "$(title)" = "SPACE INVADERS (TARVOK EMU) - saved" ]
check "the quick slot is written" ls "$work"/state/tarvok/quick-*-tarvok.state
sleep 1.5
check "the title is plain again after a second (got '$(title)')" [ "$(title)" = "SPACE INVADERS (TARVOK EMU)" ]
shot later
tap F9
sleep 0.3
check "F9 says loaded in the title" [ "$(title)" = "SPACE INVADERS (TARVOK EMU) - loaded" ]
shot loaded
check "F9 brings back the saved picture" [ "$(differing later loaded 448x512+0+0)" -gt 0 ]
sleep 2
shot ahead
xdotool keydown --window "$window" BackSpace; sleep 0.5
shot rewinding
sleep 0.5
shot rewound
xdotool keyup --window "$window" BackSpace
check "Backspace held runs the game backwards" [ "$(differing rewinding rewound 448x512+0+0)" -gt 0 ]
tap p  # paused, ESC still ends the run
stop
check "banners and load report on standard output" \
  [ "$(cat "$work/out.txt")" = "$(printf 'TARVOK\nQuenrig init\n8192 bytes loaded into memory')" ]
frames=$(sed -n 's/^tarvok: \([0-9]*\) frames,.*/\1/p' "$work/err.txt")
(cd "$work" && "$tarvok" --headless --frames="$frames" --keys=@played.keys --screenshot=replayed.png >/dev/null 2>&1)
check "the recorded session ($frames frames, $(wc -l < "$work/played.keys") key items) replays headless to the same picture" \
  cmp -s "$work/played.png" "$work/replayed.png"

# -s 2.7 and -f: 604 x 691 with the frame rate drawn in LIME at the top left.
start -s 2.7 -f
check "size with -s 2.7 is 604x691 (got $(size))" [ "$(size)" = 604x691 ]
sleep 2
shot fps
lime=$(share fps '#009E2F' '-crop 90x24+0+0')
check "frame rate drawn in LIME with -f ($lime)" between "$lime" 0.01 1
stop

# SIGTERM and SIGINT close the game as its close button does: status 0, output whole.
for signal in TERM INT; do
  start -d
  sleep 1
  kill -s "$signal" "$game_pid"
  wait "$game_pid"; status=$?
  game_pid=
  check "SIG$signal closes the window with status 0 (got $status)" [ "$status" -eq 0 ]
  check "SIG$signal: the trace ends with a whole line" [ "$(tail -c 1 "$work/out.txt" | od -An -c | tr -d ' ')" = '\n' ]
done

# --debug with the window: the monitor's commands through a pipe; a stopped
# machine keeps its window, with "stopped" in the title; SIGINT (Ctrl+C) stops
# it; Esc still ends the run.
mkfifo "$work/commands"
(cd "$work" && exec "$tarvok" --debug <"$work/commands" >"$work/out.txt" 2>"$work/err.txt") &
game_pid=$!
exec 3>"$work/commands"
window=$(timeout 20 xdotool search --sync --onlyvisible --name '^SPACE INVADERS \(TARVOK EMU\)' | head -n 1)
title() { xdotool getwindowname "$window"; }
sleep 0.5
check "the window opens stopped (title '$(title)')" [ "$(title)" = "SPACE INVADERS (TARVOK EMU) - stopped" ]
echo "continue" >&3
sleep 1
check "continue: the title is plain again" [ "$(title)" = "SPACE INVADERS (TARVOK EMU)" ]
kill -INT "$game_pid"
sleep 0.5
check "SIGINT stops the machine, not the run ('$(title)')" [ "$(title)" = "SPACE INVADERS (TARVOK EMU) - stopped" ]
shot stopped1
sleep 0.5
shot stopped2
check "while stopped the picture stays" [ "$(differing stopped1 stopped2 448x512+0+0)" -eq 0 ]
echo "frame 30" >&3
sleep 1.5
check "frame 30 runs and stops again" grep -q 'frame .* ended' "$work/err.txt"
tap Escape
status=0
for _ in $(seq 100); do kill -0 "$game_pid" 2>/dev/null || break; sleep 0.1; done
wait "$game_pid"; status=$?
game_pid=
exec 3>&-
check "Esc ends a stopped run with status 0 (got $status)" [ "$status" -eq 0 ]

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all window checks passed"
