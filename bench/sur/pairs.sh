#!/usr/bin/env bash
# Paired whole-process runs of the SUR benchmark cases: for each equation
# count, the tarvelix command and the reference command fit the same CSV in
# turns, PAIRS times; prints the median wall seconds of each and their ratio
# (tarvelix / reference), and the median CPU seconds (user + system).
#
# usage: bench/sur/pairs.sh TARVELIX_BINARY [PAIRS] [COUNTS...]
#   REF_CMD   the reference command that runs a script in batch mode
#             (required)
#   SUR_DIR   where the cases are written (default: a temporary folder)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bin=${1:?usage: pairs.sh TARVELIX_BINARY [PAIRS] [COUNTS...]}
pairs=${2:-5}
shift $(( $# >= 2 ? 2 : 1 ))
counts=("$@")
[ ${#counts[@]} -eq 0 ] && counts=(10 25 50 100)
ref=${REF_CMD:?set REF_CMD to the reference command that runs a script in batch mode}
dir=${SUR_DIR:-$(mktemp -d)}
py=/usr/bin/python3
[ -x "$py" ] || py=python3

median() { sort -g | awk '{v[NR]=$1} END {if (NR % 2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'; }
timed() {  # prints "wall cpu" of one run; fails when the command fails
  local out
  out=$( { /usr/bin/time -f "%e %U %S" "$@" > /dev/null 2> "$dir/last.err"; } 2>&1 ) || { cat "$dir/last.err" >&2; return 1; }
  tail -n1 "$dir/last.err" | awk '{printf "%s %.2f\n", $1, $2 + $3}'
}

printf "%-5s %10s %10s %7s %10s %10s\n" eqs cmd_s ref_s ratio cmd_cpu ref_cpu
for n in "${counts[@]}"; do
  [ -f "$dir/sur$n.csv" ] || "$py" "$here/make_sur.py" "$dir" "$n"
  : > "$dir/c.txt"; : > "$dir/r.txt"
  for ((i = 0; i < pairs; ++i)); do
    (cd "$dir" && timed "$bin" --lib "b=$dir" "sur$n.tvx") >> "$dir/c.txt"
    (cd "$dir" && timed $ref "sur$n.inp") >> "$dir/r.txt"
  done
  cw=$(cut -d' ' -f1 "$dir/c.txt" | median); cc=$(cut -d' ' -f2 "$dir/c.txt" | median)
  rw=$(cut -d' ' -f1 "$dir/r.txt" | median); rc=$(cut -d' ' -f2 "$dir/r.txt" | median)
  printf "%-5s %10s %10s %7.2f %10s %10s\n" "$n" "$cw" "$rw" "$(echo "$cw / $rw" | bc -l)" "$cc" "$rc"
done
