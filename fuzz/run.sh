#!/usr/bin/env bash
# Runs every fuzz target for SECONDS each, from its seed corpus (copied, so the
# repository's corpus is not written to). Fails on the first finding.
# Usage: fuzz/run.sh BUILD_DIR SECONDS
set -euo pipefail
build=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
for target in processor arguments loadrom cpm_console loadstate; do
  mkdir -p "$work/$target"
  cp "$here/corpus/$target/"* "$work/$target/" 2>/dev/null || true
  echo "fuzzing $target for $seconds s"
  "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/" \
    "$work/$target" 2>&1 | grep -E "^(stat::number_of_executed_units|Done|==|SUMMARY|fuzz check)" || true
  # Any one kind of artifact is a finding (ls of several patterns fails when one has no match).
  findings=$(find "$work" -maxdepth 1 -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \))
  if [ -n "$findings" ]; then
    echo "fuzz target $target found a failing input:"; echo "$findings"
    exit 1
  fi
done
echo "fuzzing: no findings"
