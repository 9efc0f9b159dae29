#!/usr/bin/env bash
# Runs the window front end's browser tests (headless Chromium driven by
# playwright-core, node's own test runner) against the front end's files in
# sample mode. Screenshots land in build/frontend-artifacts/.
set -euo pipefail
cd "$(dirname "$0")/../tests/frontend"

if [ ! -x /usr/bin/chromium ]; then
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    apt-get install -y chromium
  else
    echo "frontend-test: /usr/bin/chromium is missing; install the Debian package chromium" >&2
    exit 1
  fi
fi

# Reinstall when the lock file changed since the last install.
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund
  cp package-lock.json node_modules/.installed-lock
fi

exec node --test ./*.test.js
