#!/usr/bin/env bash
# Runs every benchmark program that `make bench` built, one after another.
# Each prints its own figures as ratios to a baseline measured in the same run.
# The forward benchmarks compare with socat and an OpenSSH local forward,
# installed here from Debian's packages when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(uname)" != "Darwin" ] && command -v apt-get >/dev/null; then
  missing=()
  for pkg in socat openssh-client openssh-server; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
fi

found=0
dir=${BENCH_DIR:-build/bench}
for b in "$dir"/bench/*_bench; do
  [ -x "$b" ] || continue
  found=1
  echo "== $(basename "$b")"
  "$b"
done
if [ "$found" = 0 ]; then
  echo "no benchmark programs in $dir/bench" >&2
  exit 1
fi
