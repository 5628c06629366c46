#!/bin/sh
# Peak memory of OLS with 10 regressors on ROWS rows of a CSV that also has
# unused columns, from a Release build: the peak resident bytes per row and
# the bytes of data values the command reports holding, against the used
# columns' 88 bytes per row (y and x1..x10).
#
# usage: bench/mem/measure.sh [ROWS] [UNUSED]   (from the source tree; the
# data go to a temporary directory that is removed at the end)
set -eu
rows=${1:-10000000}
unused=${2:-3}
src=$(cd "$(dirname "$0")/../.." && pwd)
build="$src/build-rel"
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" -j3 tarvelix_cli tarvelix >/dev/null
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
/usr/bin/python3 "$src/bench/mem/gen_ols.py" "$dir" "$rows" "$unused"
/usr/bin/time -v "$build/bin/tarvelix" --lib "m=$dir" "$dir/ols.tvx" >"$dir/out.lst" 2>"$dir/time.txt" || {
  echo "the fit failed:" >&2
  tail -20 "$dir/out.lst" >&2
  exit 1
}
peak_kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$dir/time.txt")
wall=$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$dir/time.txt")
held=$(sed -n 's/.*Values of the input data set held in memory (bytes) *//p' "$dir/out.lst" | tr -d ' ')
awk -v rows="$rows" -v kb="$peak_kb" -v held="$held" -v wall="$wall" -v unused="$unused" 'BEGIN {
  used = 88 * rows
  printf "rows %d, unused columns %d + 1 text, wall %s\n", rows, unused, wall
  printf "held by the command: %d bytes, %.2f per row, %.3f of the used columns\n", held, held / rows, held / used
  printf "peak resident:       %.0f bytes, %.2f per row, %.3f of the used columns\n", kb * 1024, kb * 1024 / rows, kb * 1024 / used
}'
