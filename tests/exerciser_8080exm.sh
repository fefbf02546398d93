#!/usr/bin/env bash
# The 8080 instruction exerciser on the exact 8080: every one of its 25 groups
# must print "PASS!" and the run must end with "Tests complete" and status 0.
# Usage: exerciser_8080exm.sh TARVOK_EXECUTABLE SHARED_ROMS_DIR (exits 77 when the image is absent)
set -u
tarvok=$1
image=$2/8080EXM.COM
[ -f "$image" ] || { echo "SKIPPED: $image is absent"; exit 77; }
out=$(mktemp)
trap 'rm -f "$out"' EXIT
start=$(date +%s.%N)
"$tarvok" --cpm="$image" --exact > "$out" < /dev/null
status=$?
end=$(date +%s.%N)
cat "$out"
echo
passed=$(grep -c 'PASS!' "$out")
echo "status $status, $passed groups passed, $(echo "$end - $start" | bc) s"
[ "$status" -eq 0 ] && [ "$passed" -eq 25 ] && ! grep -q ERROR "$out" && grep -q 'Tests complete' "$out"
