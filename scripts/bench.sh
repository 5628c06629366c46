#!/usr/bin/env bash
# Builds a Release tree (build-bench/) and runs every benchmark, then prints
# one table of the ratios they report (ours / the reference of the same
# run; below 1 is faster than the reference) and saves every benchmark's
# full output under build-bench/results/. The benchmarks' own tables
# (linalg_bench, sweep_bench, program_bench ...) are in those outputs.
# Usage: scripts/bench.sh [name-filter]   e.g. scripts/bench.sh mc
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A benchmark-only reference: the stiff integrator's comparison needs the
# CVODE library; without it that benchmark is not built.
if ! dpkg-query -W -f='${Status}' libsundials-dev 2>/dev/null | grep -q "install ok installed"; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q libsundials-dev || true
fi
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
fi
cmake --build "$BUILD_DIR" -j "$(nproc)"
out="$BUILD_DIR/results"
mkdir -p "$out"
filter=${1:-}
echo "machine: $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
for b in "$BUILD_DIR"/bin/*_bench; do
  name=$(basename "$b")
  [ -n "$filter" ] && [[ "$name" != *"$filter"* ]] && continue
  echo "running $name ..." >&2
  "$b" --benchmark_out="$out/$name.json" --benchmark_out_format=json >"$out/$name.txt" 2>&1 ||
    echo "$name failed (see $out/$name.txt)" >&2
done
python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
rows = []   # (benchmark, case, ratio or None, aim or None, error)
for f in sorted(os.listdir(out)):
    name, ext = os.path.splitext(f)
    path = os.path.join(out, f)
    if ext == '.json':
        try:
            data = json.load(open(path))
        except ValueError:
            continue   # not a benchmark-library program: its RATIO lines are read below
        for b in data.get('benchmarks', []):
            ratio = b.get('ratio')
            err = b.get('error_message', '')
            if ratio is None and not err:
                continue
            rows.append((name, b['name'], ratio, b.get('aim') or None, err))
    elif ext == '.txt':
        for line in open(path, errors='replace'):
            parts = line.rstrip('\n').split('\t')
            if len(parts) == 4 and parts[0] == 'RATIO':
                aim = float(parts[3])
                rows.append((name, parts[1], float(parts[2]), aim if aim > 0 else None, ''))
w = max([len(r[1]) for r in rows] + [9])
print('%-18s %-*s %8s %6s  %s' % ('benchmark', w, 'case', 'ratio', 'aim', 'status'))
above = 0
for b, case, ratio, aim, err in rows:
    if err:
        status = 'error: ' + err
    elif aim is None:
        status = 'no aim set'
    elif ratio <= aim:
        status = 'within aim'
    else:
        status = 'ABOVE AIM'
        above += 1
    print('%-18s %-*s %8s %6s  %s' % (b, w, case, '' if ratio is None else '%.3g' % ratio,
                                      '' if aim is None else '%.3g' % aim, status))
print('\n%d of %d ratios above their aim; each benchmark\'s full output: %s/<name>.txt' % (above, len(rows), out))
PY
