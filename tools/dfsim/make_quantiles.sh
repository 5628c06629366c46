#!/bin/sh
# Rebuilds tools/dfsim/quantiles.txt (about 25 minutes on 4 threads), then
# the coefficient source. Run from the repository root after building.
set -e
B=${1:-build}/bin
T=$(mktemp -d)
"$B/tvx_dfsim_sim" 20261214 1500000 4 "$T/all.txt"
"$B/tvx_dfsim_sim" 20261214 500000 4 "$T/single.txt" 2 4 6 12
{
  echo "# Simulated by tools/dfsim/dfsim_sim, seed 20261214: every line of d = 1 and"
  echo "# the zero-mean lines of d = 2, 4, 6, 12 from 1500000 draws per (d, n)"
  echo "# (dfsim_sim 20261214 1500000 4 OUT); the single-mean lines of d = 2, 4, 6,"
  echo "# 12 from 500000 draws (dfsim_sim 20261214 500000 4 OUT 2 4 6 12)."
  grep -v '^#' "$T/all.txt" | awk '$1 == 1 || $3 == "zero"'
  grep -v '^#' "$T/single.txt" | awk '$3 == "single"'
} | awk '/^#/ {print; next} {print | "sort -k1,1n -k2,2n -s"}' > tools/dfsim/quantiles.txt
"$B/tvx_dfsim_fit" tools/dfsim/quantiles.txt tarvelix/prob/dfprob_tables.cpp
rm -rf "$T"
