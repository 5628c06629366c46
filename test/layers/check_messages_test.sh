#!/usr/bin/env bash
# Cases of tools/check_messages.sh on small trees of its own: a named
# message in a catalogue, in the allow list, pending, missing, and a
# pending line that is stale or names no named message.
set -u
check=$1
work=$2
fail=0
tree() {  # tree <dir> <catalogue lines> <allow lines> <pending lines>
  rm -rf "$1"; mkdir -p "$1/minihost/msg/catalog" "$1/tools"
  printf '# a comment\n7 1\n7 2\n8 5\n' > "$1/tools/named_messages.txt"
  printf '%b' "$2" > "$1/minihost/msg/catalog/7.msg"
  [ -n "$3" ] && printf '%b' "$3" > "$1/tools/messages_allow.txt"
  [ -n "$4" ] && printf '%b' "$4" > "$1/tools/messages_pending.txt"
  return 0
}
expect() {  # expect <name> <status> <text the output holds> <dir>
  out=$("$check" "$4" 2>&1); st=$?
  if [ "$st" != "$2" ] || ! grep -qF -- "$3" <<<"$out"; then
    echo "FAIL $1: status $st, output:"; echo "$out"; fail=1
  fi
}
tree "$work/all" '1 N A: a\n2 W B: b\n' '8 5 not issued: a reason\n' ''
expect "catalogue and allow list" 0 "0 messages not accounted for" "$work/all"
tree "$work/missing" '1 N A: a\n' '8 5 a reason\n' ''
expect "one missing" 1 "message (7, 2): not in" "$work/missing"
tree "$work/noreason" '1 N A: a\n2 N B: b\n' '8 5\n' ''
expect "an allow line without a reason" 1 "message (8, 5): not in" "$work/noreason"
tree "$work/pending" '1 N A: a\n' '8 5 a reason\n' '7 2 another branch\n'
expect "pending" 0 "0 messages not accounted for" "$work/pending"
tree "$work/stale" '1 N A: a\n2 N B: b\n' '8 5 a reason\n' '7 2 another branch\n'
expect "stale pending line" 1 "message (7, 2) is accounted for: remove its line" "$work/stale"
tree "$work/unknown" '1 N A: a\n2 N B: b\n' '8 5 a reason\n' '9 9 another branch\n'
expect "pending line of no named message" 1 "message (9, 9) of tools/messages_pending.txt is not a named message" "$work/unknown"
exit $fail
