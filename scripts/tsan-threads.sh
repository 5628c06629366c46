#!/usr/bin/env bash
# Builds the command, the module and the two test programs under the thread
# sanitizer (into build-tsan/) and runs the tests that put work on several
# threads: SOLVE's replicate chunks through the command (THREADSIM= with
# host.cpucount= 2 and 4, and the Monte Carlo runs with THREADSIM= against
# their reference draws), a FIT's pass sums on worker threads (SUR and
# 3SLS through the command at host.cpucount= 1, 2 and 4; the unit tests of
# the block sums link the row kernels, whose target clones are resolved
# before the sanitizer's run-time starts, so that program cannot start
# under it)
# and the stand-in host's program copies, table views, text blocks and
# text rows read and written from worker threads.
# The end-to-end tests run build-tsan/bin/tarvelix, the sanitized command,
# so a race in a worker of the command shows too. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-tsan}
JOBS=${JOBS:-3}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTVX_SANITIZE_THREAD=ON "${launcher[@]}"
fi
cmake --build "$BUILD_DIR" -j "$JOBS" --target tarvelix tarvelix_cli test_e2e test_minihost
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# The reports go to files as well as failing the process: an end-to-end
# test reads the command's standard error as its log.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:log_path=$reports/tsan"
status=0
"$BUILD_DIR/bin/test_e2e" --gtest_filter='SolveThreads.*:SolveSeams.*:SolveMc.*:SolveMcHeld.SolveprintPrintsEveryReplicateWithThreads:FitThreads.*' || status=1
"$BUILD_DIR/bin/test_minihost" \
  --gtest_filter='Deriv.*:LogCapture.*:ProgramClone.*:ThreadExtension.*:ProgramBlocks.*:ProgramPairs.*:TablesTest.*:RowTexts.*:TextBlockTest.*:TextRowsTest.*' ||
  status=1
if compgen -G "$reports/tsan*" >/dev/null; then
  cat "$reports"/tsan* >&2
  status=1
fi
[ "$status" -eq 0 ] && echo "thread sanitizer: no report"
exit "$status"
