#!/usr/bin/env bash
# Runs every benchmark program that `make bench` built, one after another.
# Each prints its own figures as ratios to a baseline measured in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
found=0
for b in build/bench/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
if [ "$found" = 0 ]; then
  echo "no benchmark programs in build/bench/bench" >&2
  exit 1
fi
