#!/usr/bin/env bash
# Installs what is missing, builds, and runs the main job on the Klein example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
bin=build/bin/tarvelix
$bin --version
status=0
$bin --lib data=examples/data examples/klein/fit3sls.tvx || status=$?
echo "tarvelix exited with status $status (0 clean, 1 warnings, 2 errors)"
