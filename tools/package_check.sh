#!/usr/bin/env bash
# The Debian package from a build, as a user gets it: `cpack -G DEB` makes
# tarvok_VERSION_amd64.deb, lintian finds no error in it, apt-get installs it,
# and from a folder outside the clone the installed tarvok, its manual, its
# picture (equal to the build's own), the Python module, the desktop entry
# and (when the package has it) the libretro core in RetroArch all work;
# then apt-get removes it and every file and folder it brought is gone.
# Needs root (it installs the package); CI runs it after the tests.
# Usage: tools/package_check.sh [BUILD-DIR]   (default: build)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
roms=$(sed -n 's/^TARVOK_SHARED_ROMS:PATH=//p' "$build/CMakeCache.txt")
rom=$roms/invaders.rom
[ -f "$rom" ] || { echo "package_check: no game image at $rom"; exit 1; }
[ "$(id -u)" = 0 ] || { echo "package_check: installs the package: run it as root"; exit 1; }
if dpkg-query -W -f='${Status}' tarvok 2>/dev/null | grep -q 'ok installed'; then
    echo "package_check: a tarvok package is installed already; remove it first (apt-get remove tarvok)"
    exit 1
fi

rm -f "$build"/tarvok_*.deb
(cd "$build" && cpack -G DEB > "$build/cpack.log" 2>&1) || { cat "$build/cpack.log"; exit 1; }
debs=("$build"/tarvok_*_amd64.deb)
deb=${debs[0]}
[ -f "$deb" ] || { echo "FAILED: cpack made no tarvok_VERSION_amd64.deb"; exit 1; }
version=$(dpkg-deb -f "$deb" Version)
[ "$(basename "$deb")" = "tarvok_${version}_amd64.deb" ] || { echo "FAILED: $deb is not named for version $version"; exit 1; }
echo "== $(basename "$deb"): $(dpkg-deb -f "$deb" Section), depends on: $(dpkg-deb -f "$deb" Depends)"

echo "== lintian"
lintian --fail-on error --display-info "$deb" || { echo "FAILED: lintian finds errors"; exit 1; }

work=$(mktemp -d /tmp/tarvok-package-XXXXXX)
installed=0
finish() {
    [ $installed = 1 ] && apt-get remove -y tarvok > /dev/null 2>&1
    rm -rf "$work"
}
trap finish EXIT

echo "== apt-get install $deb"
apt-get install -y "$deb" > "$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
installed=1
dpkg -L tarvok > "$work/files"

# A user's PATH on Debian (root's lacks /usr/games, where the package puts
# the game's program).
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games
cd "$work"
failed=0
fail() { echo "FAILED: $*"; failed=1; }
[ "$(command -v tarvok)" = /usr/games/tarvok ] || fail "tarvok on PATH is '$(command -v tarvok)', not /usr/games/tarvok"
[ "$(tarvok --version | tail -n 1)" = "tarvok $version" ] || fail "tarvok --version is not tarvok $version"
manual=$(man -w tarvok) && [ "$manual" = /usr/share/man/man6/tarvok.6.gz ] || fail "man -w tarvok: '$manual'"
man tarvok 2>&1 | grep -q 'screenshot=PATH' || fail "man tarvok does not show the options"
man tarvok 2>&1 | grep -q 'drive=X:DIR' || fail "man tarvok does not show the CP/M machine's options"
tarvok --headless --frames=600 --rom="$rom" --screenshot="$work/installed.png" > "$work/installed.out"
(cd "$build" && ./tarvok --headless --frames=600 --rom="$rom" --screenshot="$work/built.png" > "$work/built.out")
cmp -s "$work/installed.png" "$work/built.png" || fail "the installed tarvok's picture of frame 600 is not the build's"
# The window module, found from /usr/games (on SDL's dummy drivers the window opens without a display).
grep -q '^/usr/lib/tarvok/tarvok-window.so$' "$work/files" || fail "no window module in the package"
grep -q '^/usr/lib/tarvok/tarvok-lineedit.so$' "$work/files" || fail "no line-editing module in the package"
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 tarvok --frames=5 --rom="$rom" > "$work/window.out" 2> "$work/window.err" || true
! grep -q "module" "$work/window.err" || fail "the installed tarvok does not find its window module: $(cat "$work/window.err")"
module=$(env -u PYTHONPATH /usr/bin/python3 -c "import tarvok; print(tarvok.__file__)") &&
    [ "$module" = /usr/lib/python3/dist-packages/tarvok/__init__.py ] || fail "import tarvok: '$module'"

# The desktop entry's command, read as a desktop would read it (the Exec
# key's escapes), run with a stand-in tarvok that shows its arguments.
mkdir -p "$work/bin"
printf '#!/bin/sh\nprintf "%%s\\n" "$@"\n' > "$work/bin/tarvok" && chmod +x "$work/bin/tarvok"
desktop_rom=$(env -u XDG_DATA_HOME HOME=/home/player PATH="$work/bin:$PATH" /usr/bin/python3 - << 'PY'
import subprocess
# The freedesktop.org rules for desktop entries: the value's string escapes (\\ is one
# backslash), then the Exec key's quoting (arguments split at spaces; in
# double quotes a backslash makes the next of " ` $ \ plain).
for line in open("/usr/share/applications/tarvok.desktop", encoding="utf-8"):
    if not line.startswith("Exec="):
        continue
    value, text, i = line[5:].rstrip("\n"), "", 0
    while i < len(value):
        if value[i] == "\\" and i + 1 < len(value):
            text += {"s": " ", "n": "\n", "t": "\t", "r": "\r"}.get(value[i + 1], value[i + 1])
            i += 2
        else:
            text += value[i]
            i += 1
    argv, word, quoted, started, i = [], "", False, False, 0
    while i < len(text):
        c = text[i]
        if quoted and c == "\\" and i + 1 < len(text) and text[i + 1] in '"`$\\':
            word += text[i + 1]
            i += 1
        elif c == '"':
            quoted, started = not quoted, True
        elif c == " " and not quoted:
            if started:
                argv.append(word)
            word, started = "", False
        else:
            word, started = word + c, True
        i += 1
    if started:
        argv.append(word)
    subprocess.run(argv, check=True)
PY
)
[ "$desktop_rom" = "--rom=/home/player/.local/share/tarvok/invaders.rom" ] ||
    fail "the desktop entry runs tarvok with '$desktop_rom'"
grep -q '^/usr/share/icons/hicolor/scalable/apps/tarvok.svg$' "$work/files" || fail "no icon in the package"

if grep -q '/share/tarvok/web/tarvok.wasm$' "$work/files"; then
    echo "the package has the web page: $(grep -c '/share/tarvok/web/.' "$work/files") files"
else
    echo "note: no web page in the package (no Emscripten build in $build/web)"
fi

# The libretro core in RetroArch, when the package has it.
core=$(grep '/libretro/tarvok_libretro.so$' "$work/files" || true)
if [ -n "$core" ]; then
    grep -q '/libretro/tarvok_libretro.info$' "$work/files" || fail "the core's .info file is not in the package"
    # In the folder where Debian's RetroArch looks for cores, so its menus offer it.
    cores=$(sed -n 's/^[[:space:]]*libretro_directory[[:space:]]*=[[:space:]]*"\(.*\)"[[:space:]]*$/\1/p' /etc/retroarch.cfg 2>/dev/null | tail -n 1)
    if [ -n "$cores" ] && [ "$(dirname "$core")" != "${cores%/}" ]; then
        fail "the core is in $(dirname "$core"), but RetroArch looks for cores in $cores"
    fi
    status=0
    bash "$root/libretro/tests/retroarch_under_xvfb.sh" "$core" /usr/games/tarvok "$roms" || status=$?
    case $status in
        0) echo "ok: RetroArch plays the installed core" ;;
        77) echo "note: RetroArch's check skipped (see above)" ;;
        *) fail "RetroArch with the installed core ($status)" ;;
    esac
else
    echo "note: no libretro core in the package"
fi
[ $failed = 0 ] || exit 1
echo "ok: installed, tarvok, its manual, its picture, the Python module and the desktop entry work"

echo "== apt-get remove tarvok"
apt-get remove -y tarvok > "$work/remove.log" 2>&1 || { cat "$work/remove.log"; exit 1; }
installed=0
if dpkg-query -W -f='${Status}' tarvok 2>/dev/null | grep -q 'installed'; then
    fail "dpkg still lists tarvok: $(dpkg-query -W -f='${Status}' tarvok)"
fi
# Every file is gone; a folder may stay only where another package owns it.
while read -r path; do
    [ "$path" = "/." ] && continue
    if [ -d "$path" ]; then
        dpkg -S "$path" > /dev/null 2>&1 || fail "the folder $path is left, with: $(ls -A "$path" | head -5 | tr '\n' ' ')"
    elif [ -e "$path" ] || [ -L "$path" ]; then
        fail "$path is left"
    fi
done < "$work/files"
[ $failed = 0 ] || exit 1
echo "ok: removed, nothing of the package is left"
