#!/usr/bin/env bash
# Installs what the build needs from Debian's packages (only what is missing).
set -euo pipefail
pkgs=(cmake ninja-build g++ libgtest-dev libgmock-dev libbenchmark-dev libopenblas-dev liblapack-dev
      libcli11-dev nlohmann-json3-dev libboost-math-dev libexpat1-dev libsuitesparse-dev ccache
      coinor-libipopt-dev libnlopt-dev)
# The chart libraries of the HTML report come from the npm registry.
command -v npm >/dev/null || pkgs+=(nodejs npm)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
fi

# The chart libraries that --html inlines (TVX_NO_HTML_LIBS=1 skips them).
[ "${TVX_NO_HTML_LIBS:-}" = 1 ] || "$(dirname "$0")/html-libs.sh"
