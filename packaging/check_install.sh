#!/usr/bin/env bash
# `cmake --install` into a scratch prefix, then what is there: every file of
# the list in install.cmake, the program's modules found from the installed
# program, no path of this build or its sources in the
# installed CMake package, and a program outside the sources built against
# the prefix alone (find_package(tarvok), tarvok::core) that prints the same
# picture hash as the same program built inside this build.
# Usage: check_install.sh BUILD-DIR SOURCE-DIR VERSION ROM IN-TREE-PROGRAM
set -euo pipefail
build=$1 source=$2 version=$3 rom=$4 inside=$5
work=$(mktemp -d /tmp/tarvok-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix

cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; exit 1; }

failed=0
if [ -f "$build/tarvok.6" ]; then
    [ -f "$prefix/share/man/man6/tarvok.6" ] || { echo "FAILED: share/man/man6/tarvok.6 is not installed"; failed=1; }
fi
for file in bin/tarvok share/applications/tarvok.desktop \
    share/icons/hicolor/scalable/apps/tarvok.svg share/doc/tarvok/CHANGELOG.md share/doc/tarvok/changelog.gz \
    share/doc/tarvok/copyright include/tarvok/arcade.hpp lib/libtarvokcore.a \
    lib/cmake/tarvok/tarvokConfig.cmake lib/cmake/tarvok/tarvokConfigVersion.cmake lib/cmake/tarvok/tarvokTargets.cmake; do
    [ -f "$prefix/$file" ] || { echo "FAILED: $file is not installed"; failed=1; }
done
if [ -d "$build/python/tarvok" ]; then
    ls "$prefix"/lib/python3*/*-packages/tarvok/_tarvok*.so "$prefix"/lib/python3*/*-packages/tarvok/__init__.py \
        > /dev/null || { echo "FAILED: the Python module is not installed"; failed=1; }
fi
if [ -f "$build/libretro/tarvok_libretro.so" ]; then
    for file in lib/libretro/tarvok_libretro.so lib/libretro/tarvok_libretro.info share/libretro/info/tarvok_libretro.info; do
        [ -f "$prefix/$file" ] || { echo "FAILED: $file is not installed"; failed=1; }
    done
fi
web=$(sed -n 's/^TARVOK_WEB_BUILD_DIR:PATH=//p' "$build/CMakeCache.txt")
if [ -f "$web/tarvok.wasm" ] && [ -f "$web/tarvok.js" ] && [ -f "$web/index.html" ] && [ -f "$web/page.js" ]; then
    for file in index.html page.js tarvok.js tarvok.wasm; do
        cmp -s "$web/$file" "$prefix/share/tarvok/web/$file" || { echo "FAILED: share/tarvok/web/$file"; failed=1; }
    done
elif [ -e "$prefix/share/tarvok/web" ]; then
    echo "FAILED: share/tarvok/web is installed without a whole page in $web"
    failed=1
fi
for file in lib/tarvok/tarvok-window.so lib/tarvok/tarvok-lineedit.so; do
    [ -f "$prefix/$file" ] || { echo "FAILED: $file is not installed"; failed=1; }
done
# The installed program finds its window module (on SDL's dummy drivers the
# window opens without a display; elsewhere only a complaint about the module fails).
SDL_VIDEODRIVER=dummy SDL_AUDIODRIVER=dummy timeout 120 "$prefix/bin/tarvok" --frames=5 --rom="$rom" \
    > "$work/window.out" 2> "$work/window.err" || true
if grep -q "module" "$work/window.err"; then
    echo "FAILED: the installed tarvok does not find its window module: $(cat "$work/window.err")"
    failed=1
fi
[ -x "$prefix/bin/tarvok" ] && [ "$("$prefix/bin/tarvok" --version | tail -n 1)" = "tarvok $version" ] ||
    { echo "FAILED: the installed tarvok --version is not tarvok $version"; failed=1; }
if grep -rl -e "$build" -e "$source" "$prefix/lib/cmake" "$prefix/include"; then
    echo "FAILED: the installed CMake package or headers name this build or its sources"
    failed=1
fi
[ $failed = 0 ] || exit 1
echo "ok: every file installed; the package names no path of this build"

# The outside program: only the prefix on its search paths.
cmake -S "$source/packaging/outside" -B "$work/outside" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    > "$work/outside.log" 2>&1 && cmake --build "$work/outside" >> "$work/outside.log" 2>&1 ||
    { echo "FAILED: the outside program does not build against the installed prefix"; cat "$work/outside.log"; exit 1; }
grep -q "tarvok $version from $prefix/lib/cmake/tarvok" "$work/outside.log" ||
    { echo "FAILED: find_package(tarvok) did not find version $version in the prefix"; cat "$work/outside.log"; exit 1; }
[ -f "$rom" ] || { echo "skipped: the run needs the game's image at $rom"; exit 77; }
outside=$("$work/outside/outside" "$rom")
inside=$("$inside" "$rom")
echo "outside the sources: $outside; inside this build: $inside"
[ "$outside" = "$inside" ] || { echo "FAILED: the two programs differ"; exit 1; }
[[ $outside == "frame 100 picture "* ]] || { echo "FAILED: not 100 frames"; exit 1; }
echo "ok: the outside program builds against the prefix and runs as the build's own"
