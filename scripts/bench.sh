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
rows = []
for f in sorted(os.listdir(out)):
    if not f.endswith('.json'):
        continue
    try:
        data = json.load(open(os.path.join(out, f)))
    except ValueError:
        rows.append((f[:-5], '(no JSON output)', '', ''))
        continue
    for b in data.get('benchmarks', []):
        ratio = b.get('ratio')
        err = b.get('error_message', '')
        if ratio is None and not err:
            continue
        rows.append((f[:-5], b['name'], '' if ratio is None else '%.3g' % ratio, err))
w = max([len(r[1]) for r in rows] + [9])
print('%-18s %-*s %8s  %s' % ('benchmark', w, 'case', 'ratio', 'error'))
for r in rows:
    print('%-18s %-*s %8s  %s' % (r[0], w, r[1], r[2], r[3]))
print('\nbenchmarks that print their own tables: see %s/<name>.txt' % out)
PY
