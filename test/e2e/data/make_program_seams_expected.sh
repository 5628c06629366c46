#!/bin/sh
# Makes program_seams_expected.txt: the output of program_seams.tvx (listing
# and log together, the program's path written as PROGRAM) and the data sets
# it writes, as the release build before the compiler's records were made
# smaller gave them, except the listing of the solve variables' derivatives
# in the later step: since a statement's number derivatives are cells of
# the pattern, that listing gives the number cells first and no longer lists
# the derivatives of GAP, which no equation reads (remade with the build
# that made that change; no other line moved), and the model tree's "."
# rows under names without a value, which the later build no longer
# prints (remade with that build; no other line moved). Run from this directory with TVX the tarvelix command
# of that build and TVX_MODULE its module:
#   TVX=.../bin/tarvelix TVX_MODULE=.../bin/libtarvelix.so sh make_program_seams_expected.sh
set -e
work=$(mktemp -d)
here=$(pwd)
{
  status=0
  TARVELIX_MODULE="$TVX_MODULE" "$TVX" --lib data="$here/../../../examples/data" --work "$work" \
    "$here/program_seams.tvx" > "$work/out.txt" 2>&1 || status=$?
  sed "s|$here/program_seams.tvx|PROGRAM|g" "$work/out.txt"
  echo "--- status $status"
  for m in E1 E2 S1 S2 S3; do
    echo "--- $m.csv"
    cat "$work/$m.csv"
  done
} > program_seams_expected.txt
rm -rf "$work"
