#!/usr/bin/env bash
# Checks that every message the design names (tools/named_messages.txt) is
# accounted for: it has an entry in the stand-in's catalogue
# (minihost/msg/catalog/<catalogue>.msg), or a line in
# tools/messages_allow.txt ("<catalogue> <number> <reason>": a message this
# system does not issue, and why), or a line in tools/messages_pending.txt
# ("<catalogue> <number> <where it is being added>") while another branch
# adds it. A pending line whose message is already in a catalogue or in the
# allow list fails the check too: the line is to be removed.
# Run from the project root, or give the root as the first argument.
# Prints one line per message not accounted for and the count; exits 1
# when any is, 0 when all are.
set -u
root=${1:-.}
cd "$root" || exit 2
cat_dir=minihost/msg/catalog
list=tools/named_messages.txt
allow=tools/messages_allow.txt
pending=tools/messages_pending.txt
[ -d "$cat_dir" ] && [ -f "$list" ] || { echo "no $cat_dir or $list here: run from the project root"; exit 2; }
{
  for f in "$cat_dir"/*.msg; do c=$(basename "$f" .msg); awk -v c="$c" '/^[0-9]+[[:space:]]/{print "K", c, $1}' "$f"; done
  [ -f "$allow" ] && awk 'NF >= 3 && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ {print "K", $1, $2}' "$allow"
  [ -f "$pending" ] && awk 'NF >= 3 && $1 ~ /^[0-9]+$/ && $2 ~ /^[0-9]+$/ {print "P", $1, $2}' "$pending"
  awk '!/^#/ && NF >= 2 {print "L", $1, $2}' "$list"
} | awk -v cat_dir="$cat_dir" -v allow="$allow" -v pending="$pending" '
  $1 == "K" { have[$2 " " $3] = 1; next }
  $1 == "P" { pend[$2 " " $3] = 1; next }
  $1 == "L" {
    k = $2 " " $3
    if (k in have) next
    if (k in pend) { used[k] = 1; next }
    printf "message (%s, %s): not in %s/%s.msg nor in %s\n", $2, $3, cat_dir, $2, allow; n++
  }
  END {
    for (k in pend) {
      split(k, p, " ")
      if (k in have) { printf "message (%s, %s) is accounted for: remove its line from %s\n", p[1], p[2], pending; n++ }
      else if (!(k in used)) { printf "message (%s, %s) of %s is not a named message\n", p[1], p[2], pending; n++ }
    }
    printf "%d messages not accounted for\n", n
    exit (n > 0)
  }'
