#!/usr/bin/env bash
# Builds a Release tree (build-bench/) and runs every benchmark, then prints
# one table of the ratios they report (ours / the reference of the same
# run; below 1 is faster than the reference) and saves every benchmark's
# full output under build-bench/results/. The benchmarks' own tables
# (linalg_bench, sweep_bench, program_bench ...) are in those outputs.
# Usage: scripts/bench.sh [name-filter...]   e.g. scripts/bench.sh mc sur
# (the benchmarks whose name holds any of the filters; all without one)
# BENCH_BUILD_DIR: the build tree (build-bench/, Release, made when
# missing); BENCH_JOBS: the build's parallel jobs (all cores by default);
# BENCH_NO_INSTALL=1: install nothing, use what the machine has (a
# benchmark whose reference library is missing is then not built).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${BENCH_NO_INSTALL:-}" != 1 ]; then
  scripts/setup.sh
  # A benchmark-only reference: the stiff integrator's comparison needs the
  # CVODE library; without it that benchmark is not built.
  if ! dpkg-query -W -f='${Status}' libsundials-dev 2>/dev/null | grep -q "install ok installed"; then
    SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO=sudo
    $SUDO apt-get update -q && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q libsundials-dev || true
  fi
fi
BUILD_DIR=${BENCH_BUILD_DIR:-build-bench}
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release "${launcher[@]}"
fi
# Only the benchmarks (and what they run) are built; one whose reference
# library is missing is left out. BENCH_JOBS bounds the build's jobs.
jobs=${BENCH_JOBS:-$(nproc)}
filters=("$@")
wanted() {  # whether benchmark $1 is to run
  ((${#filters[@]} == 0)) && return 0
  local f
  for f in "${filters[@]}"; do [[ "$1" == *"$f"* ]] && return 0; done
  return 1
}
for src in bench/*_bench.cpp; do
  name=$(basename "$src" .cpp)
  wanted "$name" || continue
  cmake --build "$BUILD_DIR" -j "$jobs" --target "$name" >"$BUILD_DIR/build-$name.log" 2>&1 ||
    echo "$name is not built (see $BUILD_DIR/build-$name.log)" >&2
done
out="$BUILD_DIR/results"
mkdir -p "$out"
echo "machine: $(uname -m), $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), load average $(cut -d' ' -f1-3 /proc/loadavg)"
rm -f "$out"/*.json "$out"/*.txt "$out"/*.run
for b in "$BUILD_DIR"/bin/*_bench; do
  name=$(basename "$b")
  wanted "$name" || continue
  [ -f "bench/$name.cpp" ] || continue   # a benchmark since removed
  echo "running $name ..." >&2
  # the load when each benchmark started and when it ended, and how it ended
  load=$(cut -d' ' -f1 /proc/loadavg)
  rc=0
  "$b" --benchmark_out="$out/$name.json" --benchmark_out_format=json >"$out/$name.txt" 2>&1 || rc=$?
  printf '%s-%s\t%s\n' "$load" "$(cut -d' ' -f1 /proc/loadavg)" "$rc" >"$out/$name.run"
  if [ "$rc" -ne 0 ]; then echo "$name failed (see $out/$name.txt)" >&2; fi
done
python3 - "$out" <<'PY'
import json, os, sys
out = sys.argv[1]
rows = []   # (benchmark, case, ratio or None, aim or None, error, load)
runs = sorted(f[:-4] for f in os.listdir(out) if f.endswith('.run'))
for name in runs:
    load, rc = open(os.path.join(out, name + '.run')).read().split()
    before = len(rows)
    path = os.path.join(out, name + '.json')
    data = None
    if os.path.exists(path):
        try:
            data = json.load(open(path))
        except ValueError:
            data = None   # not a benchmark-library program: its RATIO lines are read below
    for b in (data or {}).get('benchmarks', []):
        ratio = b.get('ratio')
        err = b.get('error_message', '')
        if ratio is None and not err:
            continue
        rows.append((name, b['name'], ratio, b.get('aim') or None, err, load))
    for line in open(os.path.join(out, name + '.txt'), errors='replace'):
        parts = line.rstrip('\n').split('\t')
        if len(parts) == 4 and parts[0] == 'RATIO':
            if parts[2] == 'ERROR':
                rows.append((name, parts[1], None, None, parts[3], load))
                continue
            aim = float(parts[3])
            rows.append((name, parts[1], float(parts[2]), aim if aim > 0 else None, '', load))
    # a benchmark that failed or reported nothing has its row too
    if rc != '0':
        rows.append((name, '(the program)', None, None, 'exited with status ' + rc, load))
    elif len(rows) == before:
        rows.append((name, '(the program)', None, None, 'reported no ratio', load))
w = max([len(r[1]) for r in rows] + [9])
print('%-18s %-*s %8s %6s %11s  %s' % ('benchmark', w, 'case', 'ratio', 'aim', 'load', 'status'))
above = errors = 0
for b, case, ratio, aim, err, load in rows:
    if err:
        status = 'ERROR: ' + err
        errors += 1
    elif aim is None:
        status = 'no aim set'
    elif ratio <= aim:
        status = 'within aim'
    else:
        status = 'ABOVE AIM'
        above += 1
    print('%-18s %-*s %8s %6s %11s  %s' % (b, w, case, '' if ratio is None else '%.3g' % ratio,
                                          '' if aim is None else '%.3g' % aim, load, status))
print('\n%d of %d rows above their aim, %d failed; ratio: ours / the reference of the same run (below 1 is '
      'faster); load: the 1-minute load average when the benchmark started and when it ended; each benchmark\'s full output: '
      '%s/<name>.txt' % (above, len(rows), errors, out))
PY
