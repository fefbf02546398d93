#!/usr/bin/env bash
# The game window on a virtual X server, checked with public X tools: title and
# size, a screenshot showing the game, the frame-rate display, the C key, and
# ESC ending the program with status 0.
# Usage: window_under_xvfb.sh TARVOK_EXECUTABLE SHARED_ROMS_DIR
# Exits 77 (skipped) when a tool or the game image is missing.
#
# Every check waits for what it looks for (a picture, a title, a size, a file)
# for up to $patience seconds, polling: the game runs at its own pace, several
# times slower in a sanitizer build or on a loaded machine, so no check relies
# on how many frames a fixed sleep gives. The only fixed sleeps are how long a
# key is held and how long a still picture is watched.
set -u
tarvok=$1
roms=$2
patience=${TARVOK_TEST_PATIENCE:-90}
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
trap "" PIPE  # a game that ended early must not end the script when it is sent a command
failures=0
check() {  # check DESCRIPTION COMMAND...; a failure shows what the game said last
  local what=$1; shift
  if "$@"; then echo "ok: $what"; return; fi
  echo "FAILED: $what"
  failures=$((failures + 1))
  if [ -n "$game_pid" ] && ! kill -0 "$game_pid" 2>/dev/null; then
    wait "$game_pid"; echo "  (the game has ended, with status $?)"; game_pid=
  fi
  tail -n 5 "$work/err.txt" 2>/dev/null | sed 's/^/  stderr: /'
}
# eventually COMMAND...: runs COMMAND until it succeeds, every tenth of a
# second, for up to $patience seconds; fails if it never does.
eventually() {
  local end=$((SECONDS + patience))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

export XDG_STATE_HOME="$work/state"  # the quick save slot goes there
mkdir -p "$work/roms/invaders"
cp "$roms/invaders.rom" "$work/roms/invaders/"

Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
eventually [ -s "$work/display" ] || { echo "FAILED: Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=":$(cat "$work/display")"

running() { kill -0 "$game_pid" 2>/dev/null; }
# waitwindow [TITLE-PATTERN]: the game's visible window, once it is there
# (while the game runs).
waitwindow() {
  local end=$((SECONDS + patience))
  window=
  until window=$(xdotool search --onlyvisible --name "${1:-^SPACE INVADERS \(TARVOK EMU\)$}" 2>/dev/null | head -n 1)
        [ -n "$window" ]; do
    if ! running || [ "$SECONDS" -ge "$end" ]; then echo "FAILED: no window appeared"; cat "$work/err.txt"; exit 1; fi
    sleep 0.1
  done
}
# start ARGS...: runs the game in the scratch directory and waits for its window.
start() {
  (cd "$work" && exec "$tarvok" "$@" >"$work/out.txt" 2>"$work/err.txt") &
  game_pid=$!
  waitwindow
}
# tap KEY: a key held as a person holds it (about 100 ms), not a synthetic
# press and release within one frame. When the key closed the window, its
# release goes to the server, so that no key stays down for the next window.
tap() {
  xdotool keydown --window "$window" "$1"; sleep 0.1
  xdotool keyup --window "$window" "$1" 2>/dev/null || xdotool keyup "$1"
}
# ended: waits for the game to end; its exit status in $status (255: it did not end, and was killed).
ended() {
  if eventually eval '! running'; then
    wait "$game_pid"; status=$?
  else
    kill -KILL "$game_pid" 2>/dev/null; wait "$game_pid"; status=255
  fi
  game_pid=
}
# stop: ESC, then the program must end with status 0.
stop() {
  tap Escape
  ended
  check "ESC ends the program with status 0 (got $status)" [ "$status" -eq 0 ]
}
# The X tools are given a time limit: import waits for ever for a window that is gone.
size() { timeout 30 xwininfo -id "$window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}'; }
sized() { [ "$(size)" = "$1" ]; }
shot() { timeout 30 import -window "$window" "$work/$1.png" 2>/dev/null; }
# Share of the picture's pixels that are exactly this colour: those pixels are
# marked in a colour the game never shows, everything else goes black, the marks white.
share() {
  convert "$work/$1.png" ${3:-} -alpha off -fill '#FE01FD' -opaque "$2" -fill black +opaque '#FE01FD' \
    -fill white -opaque '#FE01FD' -format '%[fx:mean]' info:
}
# Number of pixels that differ between two screenshots within a region.
differing() { compare -metric AE -extract "$3" "$work/$1.png" "$work/$2.png" null: 2>&1 | cut -d' ' -f1; }
between() { awk -v x="$1" -v lo="$2" -v hi="$3" 'BEGIN { exit !(x >= lo && x <= hi) }'; }
# changed NAME FROM REGION: takes screenshot NAME; true when it differs from FROM within REGION.
changed() { shot "$1"; [ "$(differing "$2" "$1" "$3")" -gt 0 ]; }
# still NAME SECONDS: two screenshots SECONDS apart, NAME1 and NAME2, are the same.
still() { shot "${1}1"; sleep "$2"; shot "${1}2"; [ "$(differing "${1}1" "${1}2" 448x512+0+0)" -eq 0 ]; }
title() { timeout 30 xdotool getwindowname "$window" 2>/dev/null; }
titled() { [ "$(title)" = "$1" ]; }
plain="SPACE INVADERS (TARVOK EMU)"

# Default scale: 448 x 512, the attract screen, no frame rate shown. The
# session's keys are recorded, to be played back headless at the end.
start --record=played.keys --screenshot=played.png --stats
eventually sized 448x512
check "title and default size 448x512 (got $(size))" sized 448x512
creditDigits='-crop 160x40+288+472'
attractShown() {  # the attract screen's text, down to the credit line
  shot attract
  between "$(share attract '#FFFFFF')" 0.01 0.3 && [ "$(share attract '#FFFFFF' "$creditDigits")" != 0 ]
}
eventually attractShown
check "the game's white text on black ($(share attract '#FFFFFF') of the pixels white)" attractShown
check "no frame-rate display without -f" [ "$(share attract '#009E2F' '-crop 90x24+0+0')" = 0 ]
before=$(share attract '#FFFFFF' "$creditDigits")
tap c
creditChanged() { shot credit; [ "$(share credit '#FFFFFF' "$creditDigits")" != "$before" ]; }
eventually creditChanged
check "C changes the credit digits ($before -> $(share credit '#FFFFFF' "$creditDigits"))" creditChanged
tap x
cannonRow=448x24+0+428
cannonShown() { shot playing; [ "$(share playing '#FFFFFF' "-crop $cannonRow")" != 0 ]; }
check "X starts a game: the cannon appears" eventually cannonShown
xdotool keydown --window "$window" Right
check "Right moves the cannon" eventually changed right playing $cannonRow
xdotool keyup --window "$window" Right
xdotool keydown --window "$window" Left
check "Left moves the cannon" eventually changed left right $cannonRow
xdotool keyup --window "$window" Left
shot beforeFire
xdotool keydown --window "$window" space
check "Space fires: a shot above the cannon" eventually changed fired beforeFire 448x128+0+300
xdotool keyup --window "$window" space
# P pauses: the picture stays (watched for a second); P again resumes.
tap p
check "P pauses: the picture stays" eventually still paused 1
tap p
check "P again resumes" eventually changed resumed paused2 448x512+0+0
# F11: full screen, the picture scaled to fit (4x on 1280x1024: 896x1024) and centred.
tap F11
eventually sized 1280x1024
check "F11 makes the window full screen (got $(size))" sized 1280x1024
fullShown() {  # black sides; the picture in the middle, down to the shields and the ground line
  shot full
  [ "$(share full '#000000' '-crop 190x1024+0+0')" = 1 ] &&
    between "$(share full '#FFFFFF' '-crop 896x1024+192+0')" 0.01 0.3 &&
    between "$(share full '#FFFFFF' '-crop 896x512+192+512')" 0.005 0.3
}
check "full screen: the picture fills the middle, down to the bottom, the sides stay black" eventually fullShown
tap F11
eventually sized 448x512
check "F11 again returns to 448x512 (got $(size))" sized 448x512
# F5 saves to the quick slot, F9 loads it, Backspace held rewinds.
tap F5
check "F5 says saved in the title" eventually titled "$plain - saved"
slotWritten() { ls "$work"/state/tarvok/quick-*-tarvok.state >/dev/null 2>&1; }
check "the quick slot is written" eventually slotWritten
check "the title is plain again after the notice" eventually titled "$plain"
shot later
tap F9
check "F9 says loaded in the title" eventually titled "$plain - loaded"
check "F9 brings back the saved picture" eventually changed loaded later 448x512+0+0
check "the title is plain again after the notice" eventually titled "$plain"
shot ahead
xdotool keydown --window "$window" BackSpace
shot rewinding
check "Backspace held runs the game backwards" eventually changed rewound rewinding 448x512+0+0
xdotool keyup --window "$window" BackSpace
tap p  # paused, ESC still ends the run
stop
check "banners and load report on standard output" \
  [ "$(cat "$work/out.txt")" = "$(printf 'TARVOK\nQuenrig init\n8192 bytes loaded into memory')" ]
frames=$(sed -n 's/^tarvok: \([0-9]*\) frames,.*/\1/p' "$work/err.txt")
(cd "$work" && "$tarvok" --headless --frames="$frames" --keys=@played.keys --screenshot=replayed.png > replayed.out 2>&1)
check "the recorded session ($frames frames, $(wc -l < "$work/played.keys") key items) replays headless to the same picture" \
  cmp -s "$work/played.png" "$work/replayed.png"

# -s 2.7 and -f: 604 x 691 with the frame rate drawn at the top left, in
# raylib's colours for it (LIME from 30 frames a second, ORANGE from 15, RED
# below: a sanitizer build on a busy machine may draw fewer than 30).
start -s 2.7 -f
eventually sized 604x691
check "size with -s 2.7 is 604x691 (got $(size))" sized 604x691
fpsShown() {
  shot fps
  local lime orange red
  lime=$(share fps '#009E2F' '-crop 90x24+0+0')
  orange=$(share fps '#FFA100' '-crop 90x24+0+0')
  red=$(share fps '#E62937' '-crop 90x24+0+0')
  fpsColours="$lime lime, $orange orange, $red red"
  between "$lime" 0.01 1 || between "$orange" 0.01 1 || between "$red" 0.01 1
}
fpsColours=
check "frame rate drawn with -f" eventually fpsShown
echo "   (the frame rate's pixels: $fpsColours)"
stop

# SIGTERM and SIGINT close the game as its close button does: status 0, output
# whole. The signal is sent once the trace flows (the handlers are in place).
for signal in TERM INT; do
  start -d
  eventually [ -s "$work/out.txt" ] && eventually grep -q '^A:' "$work/out.txt"
  kill -s "$signal" "$game_pid"
  ended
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
waitwindow '^SPACE INVADERS \(TARVOK EMU\)'
check "the window opens stopped" eventually titled "$plain - stopped"
echo "continue" >&3
check "continue: the title is plain again" eventually titled "$plain"
kill -INT "$game_pid"
check "SIGINT stops the machine, not the run" eventually titled "$plain - stopped"
check "while stopped the picture stays" still stopped 0.5
echo "frame 30" >&3
check "frame 30 runs and stops again" eventually grep -q 'frame .* ended' "$work/err.txt"
tap Escape
ended
exec 3>&-
check "Esc ends a stopped run with status 0 (got $status)" [ "$status" -eq 0 ]

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all window checks passed"
