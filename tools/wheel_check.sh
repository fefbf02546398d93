#!/usr/bin/env bash
# The Python wheel, as a researcher gets it: built from a clean copy of the
# checkout (its tracked files, as they are now), installed with pip into a
# fresh virtual environment that sees the system's packages (numpy), and the
# Python tests run against the installed module from outside the checkout.
# Everything is made in a temporary folder and removed at the end.
#
#   tools/wheel_check.sh [pytest arguments...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
python=${PYTHON:-/usr/bin/python3}
roms=${TARVOK_SHARED_ROMS:-$root/../shared/roms}
work=$(mktemp -d "${TMPDIR:-/tmp}/tarvok-wheel.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/source"
if git -C "$root" rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  (cd "$root" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -P -t "$work/source/")
else  # not a clone: everything but the build folders
  tar -C "$root" --exclude='./build*' --exclude=./dist -cf - . | tar -C "$work/source" -xf -
fi
[ -f "$work/source/pyproject.toml" ] || { echo "could not copy the checkout's files"; exit 1; }

started=$(date +%s)
(cd "$work/source" && "$python" -m build --no-isolation --wheel --outdir "$work/dist" > "$work/build.log" 2>&1) ||
  { tail -40 "$work/build.log"; echo "the wheel did not build"; exit 1; }
wheel=$(ls "$work"/dist/tarvok-*.whl)
echo "built $(basename "$wheel") in $(( $(date +%s) - started )) s"

"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-index "$wheel"

# The tests and the examples they run, copied beside each other, out of the checkout.
mkdir -p "$work/check/python"
cp -r "$root/python/tests" "$work/check/python/tests"
cp -r "$root/examples" "$work/check/examples"
cd "$work/check"
TARVOK_ROM="$roms/invaders.rom" "$work/venv/bin/python" - "$work/venv" "$root/CMakeLists.txt" <<'PY'
import importlib.metadata, os, re, sys
import tarvok
assert tarvok.__file__.startswith(sys.argv[1] + os.sep), f"tarvok imported from {tarvok.__file__}, not the environment"
project = re.search(r"^project\(tarvok\s+VERSION\s+([0-9.]+)", open(sys.argv[2]).read(), re.M).group(1)
installed = importlib.metadata.version("tarvok")
assert installed == project, f"the wheel says version {installed}, CMakeLists.txt {project}"
env = tarvok.InvadersEnv(os.environ["TARVOK_ROM"], repeat_action_probability=0.0)
env.reset(seed=1)
for k in range(400):
    env.step([1, 0, 2, 2, 1, 0, 3, 3][k % 8])
assert env.score > 0, "the game played"
print(f"tarvok from {tarvok.__file__}: 400 steps played, score {env.score}")
PY
TARVOK_SHARED_ROMS="$roms" PYTHONDONTWRITEBYTECODE=1 "$work/venv/bin/python" -m pytest -q -p no:cacheprovider \
  "$work/check/python/tests" "$@"
"$work/venv/bin/pip" uninstall --quiet --yes tarvok
! "$work/venv/bin/python" -c "import tarvok" 2>/dev/null || { echo "tarvok still imports after pip uninstall"; exit 1; }
echo "the wheel installed, played, passed the tests and was removed in $(( $(date +%s) - started )) s"
