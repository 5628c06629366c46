#!/usr/bin/env bash
# Two builds of the command on the same whole-command fit, in turns: OLS of
# y on x1..x10 with an intercept over ROWS rows of a CSV holding exactly
# the used columns, every number at full precision (the shortest text
# that reads back to the same double), as fit_bench's OLS case. Prints the
# medians of wall and processor (user + system) seconds of each and the
# ratio B / A; the estimates of the two must be equal byte for byte.
#
# usage: bench/mem/csv_pairs.sh COMMAND_A COMMAND_B [ROWS] [PAIRS]
#   (TARVELIX_MODULE, when set, is the module both load)
set -euo pipefail
a=$1 b=$2 rows=${3:-1000000} pairs=${4:-5}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
python3 - "$dir" "$rows" <<'PY'
import random, sys
out, rows = sys.argv[1], int(sys.argv[2])
g = random.Random(20261216)
beta = [1.0 + 0.1 * j for j in range(11)]
with open(out + '/ols.csv', 'w') as f:
    f.write('y,' + ','.join('x%d' % j for j in range(1, 11)) + '\n')
    for _ in range(rows):
        x = [g.gauss(0, 1) for _ in range(10)]
        y = beta[0] + sum(bj * xj for bj, xj in zip(beta[1:], x)) + g.gauss(0, 1)
        f.write(repr(y) + ',' + ','.join(map(repr, x)) + '\n')
with open(out + '/ols.tvx', 'w') as f:
    f.write('model data=b.ols;\n parms b0-b10;\n y = b0'
            + ''.join(' + b%d*x%d' % (j, j) for j in range(1, 11))
            + ';\n fit y / noprint outest=b.est;\nrun;\n')
PY
run() {   # command, tag: appends "wall cpu" to $dir/tag.times
  local t0 t1
  t0=$(date +%s.%N)
  /usr/bin/time -f "%U %S" -o "$dir/$2.cpu" "$1" --lib "b=$dir" "$dir/ols.tvx" >"$dir/$2.lst" 2>&1
  t1=$(date +%s.%N)
  echo "$(echo "$t1 - $t0" | bc) $(awk '{print $1 + $2}' "$dir/$2.cpu")" >>"$dir/$2.times"
  cp "$dir/EST.csv" "$dir/$2.est"
}
for _ in $(seq "$pairs"); do
  run "$a" A
  run "$b" B
done
cmp -s "$dir/A.est" "$dir/B.est" || { echo "the estimates differ" >&2; exit 1; }
python3 - "$dir" "$rows" "$pairs" <<'PY'
import statistics, sys
d, rows, pairs = sys.argv[1], sys.argv[2], sys.argv[3]
m = {}
for tag in 'AB':
    t = [list(map(float, l.split())) for l in open(d + '/' + tag + '.times')]
    m[tag] = (statistics.median(x[0] for x in t), statistics.median(x[1] for x in t))
print('%s rows, %s pairs, medians: A wall %.3f s cpu %.3f s; B wall %.3f s cpu %.3f s; B/A wall %.3f cpu %.3f'
      % (rows, pairs, m['A'][0], m['A'][1], m['B'][0], m['B'][1], m['B'][0] / m['A'][0], m['B'][1] / m['A'][1]))
PY
