#!/usr/bin/env bash
# Builds the browser's page with Emscripten (warnings on, none allowed) into
# WEB_BUILD_DIR and tests it in headless Chromium against the native build.
# Usage: web_in_chromium.sh SOURCE_DIR WEB_BUILD_DIR TARVOK_EXECUTABLE SHARED_ROMS_DIR
# Exits 77 (skipped) when Emscripten, Chromium or python3-websocket is missing.
set -u
source=$1 web=$2 tarvok=$3 roms=$4
skip() { echo "SKIPPED: $*"; exit 77; }
command -v emcmake >/dev/null || skip "Emscripten is not installed (Debian's emscripten)"
command -v chromium >/dev/null || skip "Chromium is not installed (Debian's chromium)"
/usr/bin/python3 -c "import websocket" 2>/dev/null || skip "python3-websocket is not installed"
command -v convert >/dev/null || skip "ImageMagick's convert is not installed"
[ -f "$roms/invaders.rom" ] || skip "$roms/invaders.rom is absent"
# Emscripten finds its JavaScript parser (Debian's node-acorn) there when Node.js is not Debian's.
export NODE_PATH=/usr/share/nodejs
# The page is the same whatever the native build's type: TARVOK_WEB_PAGE_DIR names one folder
# that several native builds share (CI's release and sanitizer builds), so the page is compiled
# once and the second run only finds it up to date. One run at a time builds in it.
log=$web.log
if [ -n "${TARVOK_WEB_PAGE_DIR:-}" ]; then
  web=$TARVOK_WEB_PAGE_DIR log=$TARVOK_WEB_PAGE_DIR/test-build.log
  mkdir -p "$web" && exec 9>"$web/test.lock" && flock 9
fi
emcmake cmake -S "$source" -B "$web" -DTARVOK_WINDOW=web -DCMAKE_BUILD_TYPE=Release >"$log" 2>&1 &&
  cmake --build "$web" -j2 >>"$log" 2>&1 || { echo "FAILED: the web build"; cat "$log"; exit 1; }
if grep -q 'warning:' "$log"; then echo "FAILED: the web build has warnings"; grep 'warning:' "$log"; exit 1; fi
echo "ok: the web build compiles with -Wall -Wextra and no warning"
exec /usr/bin/python3 "$source/tests/web_in_chromium.py" "$web" "$tarvok" "$roms"
