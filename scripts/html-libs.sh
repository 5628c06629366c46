#!/usr/bin/env bash
# Installs the chart libraries that the HTML report inlines: the exact
# versions and checksums of tools/html/package-lock.json (npm ci), without
# running any package's install scripts. Quick when they are in place.
set -euo pipefail
cd "$(dirname "$0")/../tools/html"
if ! cmp -s package-lock.json node_modules/.installed-lock 2>/dev/null; then
  npm ci --no-audit --no-fund --ignore-scripts
  cp package-lock.json node_modules/.installed-lock
fi
