#!/usr/bin/env bash
# Installs what is missing, builds only what the example needs (the command
# and the module it loads), and runs the main job on the example system.
# JOBS=n sets the build's parallel jobs (default: every processor).
set -euo pipefail
cd "$(dirname "$0")/.."
# The example writes no HTML report, so the chart libraries are not needed.
TVX_NO_HTML_LIBS=1 scripts/setup.sh
BUILD_DIR=${BUILD_DIR:-build}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}"
fi
cmake --build "$BUILD_DIR" -j "${JOBS:-$(nproc)}" --target tarvelix_cli tarvelix
bin=$BUILD_DIR/bin/tarvelix
$bin --version
status=0
$bin --lib data=examples/data examples/klein/fit3sls.tvx || status=$?
echo "tarvelix exited with status $status (0 clean, 1 warnings, 2 errors)"
