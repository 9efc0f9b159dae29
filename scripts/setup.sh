#!/usr/bin/env bash
# Installs the system packages the build and the tests need, and only those
# that are missing: apt on Debian/Ubuntu, Homebrew on macOS.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

if [ "$(uname)" = "Darwin" ]; then
  missing=()
  while read -r pkg; do
    [ -n "$pkg" ] || continue
    brew list --versions "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
  done < "$here/deps-brew.txt"
  [ ${#missing[@]} -eq 0 ] || brew install "${missing[@]}"
  exit 0
fi

missing=()
while read -r pkg; do
  [ -n "$pkg" ] || continue
  case "$pkg" in \#*) continue ;; esac
  # node and npm may come from outside Debian's packages; a working command is enough.
  if [ "$pkg" = nodejs ] && command -v node >/dev/null; then continue; fi
  if [ "$pkg" = npm ] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done < "$here/deps-debian.txt"

if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
