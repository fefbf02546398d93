#!/usr/bin/env bash
# The core in Debian's RetroArch under a virtual X server: N frames of the
# unscripted game, RetroArch's screenshot scaled back to 224 x 256 equal to
# the command line's picture at frame N (and not to the frames beside it); the
# same with rewind and one frame of run-ahead (which loads the core's state
# every frame), showing frame N + 1; and a 100-byte image that RetroArch
# reports with the core's message, exiting or staying up without a crash.
# Usage: retroarch_under_xvfb.sh CORE TARVOK ROMS-DIR. Exit 77: skipped.
set -u
core=$1 tarvok=$2 roms=$3
frames=700

for tool in retroarch xvfb-run xauth dbus-run-session convert compare; do
  command -v "$tool" > /dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
[ -f "$roms/invaders.rom" ] || { echo "SKIP: $roms/invaders.rom is absent"; exit 77; }

work=$(mktemp -d /tmp/tarvok-retroarch-XXXXXX)
trap 'rm -rf "$work"' EXIT
# RetroArch writes its playlists, core options and logs under HOME: a scratch one.
mkdir -p "$work/home" "$work/run/roms/invaders"
export HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_CACHE_HOME=$work/home/.cache
cp "$roms/invaders.rom" "$work/run/roms/invaders/"
# Off the network, whatever a run turns on: the updater's and the AI
# service's addresses on loopback (port 9, discard), netplay on loopback with
# no relay, lobby announcement or port mapping, and no achievements, Discord,
# thumbnails or network commands. Where the system allows it, each run is
# also in a network namespace of its own, with no way out at all.
# No on-screen messages: RetroArch shows the content's name from the core's
# .info for a few seconds, over the picture, for as long as a fast machine
# takes to run the frames.
cat > "$work/retroarch.cfg" << 'EOF'
audio_driver = "null"
video_driver = "gl"
menu_driver = "null"
gamemode_enable = "false"
config_save_on_exit = "false"
video_fullscreen = "false"
video_smooth = "false"
video_shader_enable = "false"
video_font_enable = "false"
menu_enable_widgets = "false"
core_updater_buildbot_cores_url = "http://127.0.0.1:9/"
core_updater_buildbot_assets_url = "http://127.0.0.1:9/"
core_updater_auto_extract_archive = "false"
menu_show_core_updater = "false"
network_on_demand_thumbnails = "false"
cheevos_enable = "false"
discord_allow = "false"
ai_service_enable = "false"
ai_service_url = "http://127.0.0.1:9/"
network_cmd_enable = "false"
network_remote_enable = "false"
netplay_ip_address = "127.0.0.1"
netplay_public_announce = "false"
netplay_use_mitm_server = "false"
netplay_custom_mitm_server = "127.0.0.1"
netplay_nat_traversal = "false"
EOF

# A core built with the sanitizers needs their runtimes in RetroArch, which
# has none of its own; RetroArch's and the GL driver's own leaks are not ours.
preload=$(ldd "$core" | awk '/lib(asan|ubsan)\.so/ {print $3}' | paste -sd: -)
export ASAN_OPTIONS=detect_leaks=0

fail() { echo "FAIL: $*"; exit 1; }

isolated=()
if unshare -n true 2> /dev/null; then isolated=(unshare -n --); fi

# Runs RetroArch (stderr to $1, the configuration $2) with a deadline of five
# minutes, off the network; prints its status, or 200 when its log names an
# address beyond loopback.
retroarch_run() {
  local log=$1 config=$2; shift 2
  timeout -k 10 300 "${isolated[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session -- \
    env ${preload:+LD_PRELOAD=$preload} retroarch -v -c "$config" "$@" > "$log.out" 2> "$log"
  local status=$?
  if grep -Eo '(https?|wss?)://[^ "]+' "$log" | grep -Ev '^[a-z]+://(127\.0\.0\.1|localhost)([:/]|$)' > "$log.away"; then
    { echo "RetroArch named addresses beyond this machine:"; cat "$log.away"; } >&2
    echo 200
    return
  fi
  echo $status
}

# --- The game, N frames ---
status=$(retroarch_run "$work/game.log" "$work/retroarch.cfg" -L "$core" "$work/run/roms/invaders/invaders.rom" \
  --max-frames=$frames --max-frames-ss --max-frames-ss-path="$work/retroarch.png")
[ "$status" = 0 ] || { tail -30 "$work/game.log"; fail "RetroArch ended with status $status"; }
grep -q '\[libretro INFO\] TARVOK .*: the exact 8080 and board' "$work/game.log" || fail "the core's start is not in the log"
[ -s "$work/retroarch.png" ] || fail "no screenshot"
size=$(identify -format '%wx%h' "$work/retroarch.png")
echo "RetroArch's screenshot: $size"
# The window is 3:4 (the core's aspect ratio), its height a whole multiple of 256.
width=${size%x*} height=${size#*x}
[ $((height % 256)) = 0 ] && [ $((width * 4)) = $((height * 3)) ] || fail "the screenshot is $size, not 3:4 at a whole scale"
# Back to 224 x 256 by taking each pixel's centre (the window is unfiltered).
convert "$work/retroarch.png" -filter point -resize '224x256!' "$work/scaled.png" || fail "convert"

(cd "$work/run" && for n in $((frames - 1)) $frames $((frames + 1)); do
  "$tarvok" --exact --headless --frames=$n --screenshot="$work/native-$n.png" > "$work/native-$n.out" || exit 1
done) || fail "the command line's run"
differing() { compare -metric AE "$work/scaled.png" "$1" null: 2>&1; }
same=$(differing "$work/native-$frames.png")
before=$(differing "$work/native-$((frames - 1)).png")
after=$(differing "$work/native-$((frames + 1)).png")
echo "pixels differing from the command line's frame $((frames - 1)), $frames, $((frames + 1)): $before, $same, $after"
[ "$same" = 0 ] || fail "RetroArch's picture at frame $frames differs in $same pixels from the command line's"
[ "$before" != 0 ] && [ "$after" != 0 ] || fail "the frames beside $frames look the same: the check cannot tell frames apart"

# --- Rewind and one frame of run-ahead ---
# RetroArch takes a core's save-state abilities from its .info file, which it
# finds only for a core in its cores folder: without it, it turns both off.
mkdir -p "$work/cores"
cp "$core" "$(dirname "$core")/tarvok_libretro.info" "$work/cores/" || fail "no .info beside the core"
cp "$work/retroarch.cfg" "$work/ahead.cfg"
cat >> "$work/ahead.cfg" << EOF
libretro_directory = "$work/cores"
libretro_info_path = "$work/cores"
rewind_enable = "true"
run_ahead_enabled = "true"
run_ahead_frames = "1"
run_ahead_secondary_instance = "false"
EOF
status=$(retroarch_run "$work/ahead.log" "$work/ahead.cfg" -L "$work/cores/tarvok_libretro.so" \
  "$work/run/roms/invaders/invaders.rom" --max-frames=$frames --max-frames-ss --max-frames-ss-path="$work/ahead.png")
[ "$status" = 0 ] || { tail -30 "$work/ahead.log"; fail "RetroArch with run-ahead ended with status $status"; }
grep -q 'Initializing rewind buffer' "$work/ahead.log" || { grep -i rewind "$work/ahead.log"; fail "no rewind"; }
if grep -i 'run-ahead unavailable' "$work/ahead.log"; then fail "no run-ahead"; fi
convert "$work/ahead.png" -filter point -resize '224x256!' "$work/ahead-scaled.png" || fail "convert"
ahead=$(compare -metric AE "$work/ahead-scaled.png" "$work/native-$((frames + 1)).png" null: 2>&1)
echo "with rewind and run-ahead: pixels differing from the command line's frame $((frames + 1)): $ahead"
[ "$ahead" = 0 ] || fail "with run-ahead, RetroArch's picture differs in $ahead pixels from frame $((frames + 1))"

# --- A 100-byte image ---
head -c 100 /dev/zero > "$work/run/bad.rom"
status=$(retroarch_run "$work/bad.log" "$work/retroarch.cfg" -L "$core" "$work/run/bad.rom" --max-frames=60)
message='the Space Invaders image is 8192 bytes (the four 2 KiB parts h, g, f, e), not 100'
grep -qF "[libretro ERROR] $message" "$work/bad.log" || { cat "$work/bad.log"; fail "the core's message is not in the log"; }
grep -qF "SET_MESSAGE: TARVOK: $message" "$work/bad.log" || fail "the message was not shown"
# Exited (with its own status) or still up at the deadline: both fine; a signal is a crash.
if [ "$status" -ge 128 ] && [ "$status" != 124 ]; then fail "RetroArch ended with status $status (a crash)"; fi
echo "a 100-byte image: RetroArch said \"$message\" and ended with status $status"
echo PASS
