#!/usr/bin/env python3
"""Checks that what the docs say about the dependencies between the rooms
of tarvelix/ (its subsystems) is what the include check enforces: the
lists TVX_DEPS_<room> of CMakeLists.txt.

The sentences it reads (room names in backticks, or bare under a heading
that names one room, "#### `entry`: the top"):

  - "`A` depends on B, C and D", "`A` as a whole depends on ...",
    a list item "- `A` on B, C and D", or under A's heading "It depends on
    B, C and D": the list is A's whole dependency list;
  - "It depends on no other subsystem": A's list is empty;
  - "nothing depends on it" (under A's heading): no room lists A;
  - "`A` and `B` never include each other";
  - "`A` does not depend on `B`", "`A` never includes `B`",
    "no file of `A/` includes `B/`", "Nothing in `A` includes or links
    `B`, `C` or `D`": B is not in A's list.

Any other wording is not read. Usage:
  room_deps.py [--root DIR]     exit 1 with a line per false sentence
"""
import argparse
import pathlib
import re
import sys

LIST_WORD = r"[`a-z]+"


def deps_of(root):
    text = (root / "CMakeLists.txt").read_text(encoding="utf-8")
    m = re.search(r"set\(TVX_SUBSYSTEMS([^)]*)\)", text)
    rooms = m.group(1).split() if m else []
    deps = {}
    for r in rooms:
        d = re.search(r"set\(TVX_DEPS_%s(?:\s([^)]*))?\)" % re.escape(r), text)
        deps[r] = set(d.group(1).split()) if d and d.group(1) else set()
    return deps


def names(listing):
    """The room names of "a, `b`, c and d" (parentheses dropped)."""
    listing = re.sub(r"\([^)]*\)", " ", listing)
    return [w.strip("`") for w in re.split(r",\s*|\s+and\s+|\s+or\s+", listing) if w.strip("` ")]


def paragraphs(text):
    """Each paragraph or list item as one line, with the heading above it."""
    heading, block = "", []
    for line in text.split("\n") + [""]:
        starts_item = re.match(r"\s*[-*] ", line)
        if line.startswith("#") or not line.strip() or starts_item:
            if block:
                yield heading, " ".join(block)
            block = []
            if line.startswith("#"):
                heading = line
                continue
        if line.strip():
            block.append(line.strip())


def check_text(rel, text, deps):
    findings = []
    rooms = set(deps)
    room_alt = "|".join(sorted(map(re.escape, rooms), key=len, reverse=True))
    if not room_alt:
        return findings

    def say(msg):
        findings.append("%s: %s" % (rel, msg))

    def whole_list(room, listing, where):
        got = set(names(listing))
        if not got <= rooms:
            return  # not a list of rooms: some other sentence
        if got != deps[room]:
            say("%s says %s depends on %s; its list is %s" %
                (where, room, ", ".join(sorted(got)) or "nothing", ", ".join(sorted(deps[room])) or "nothing"))

    for heading, para in paragraphs(text):
        hm = re.match(r"#+ `(%s)`" % room_alt, heading)
        here = hm.group(1) if hm else None
        lst = r"((?:`?[a-z]+`?(?:,\s*|\s+and\s+))+`?[a-z]+`?)"
        for m in re.finditer(r"`(%s)`(?: as a whole)? depends on %s" % (room_alt, lst), para):
            whole_list(m.group(1), m.group(2), '"%s"' % m.group(0))
        m = re.match(r"[-*] `(%s)` on %s" % (room_alt, lst), para)
        if m:
            whole_list(m.group(1), m.group(2), '"%s"' % m.group(0))
        if here:
            m = re.search(r"\bIt depends on no other subsystem", para)
            if m and deps[here]:
                say("under %s: %s depends on %s" % (heading.strip(), here, ", ".join(sorted(deps[here]))))
            m = re.search(r"\bIt depends on %s" % lst, para)
            if m:
                whole_list(here, m.group(1), "under %s" % heading.strip())
            if re.search(r"\bnothing depends on it\b", para):
                users = sorted(r for r in rooms if here in deps[r])
                if users:
                    say("under %s: nothing depends on %s, but %s does" % (heading.strip(), here, ", ".join(users)))
        for m in re.finditer(r"`(%s)` and `(%s)` never include each other" % (room_alt, room_alt), para):
            a, b = m.group(1), m.group(2)
            if b in deps[a] or a in deps[b]:
                say('"%s": one lists the other' % m.group(0))
        pairs = []
        for m in re.finditer(r"`(%s)` (?:does not depend on|never includes) `(%s)`" % (room_alt, room_alt), para):
            pairs.append((m.group(1), [m.group(2)], m.group(0)))
        for m in re.finditer(r"[Nn]o file (?:of|in) `(%s)/` includes `(%s)/`" % (room_alt, room_alt), para):
            pairs.append((m.group(1), [m.group(2)], m.group(0)))
        for m in re.finditer(r"Nothing in `(%s)` includes(?: or links)? ((?:`[a-z]+`(?:,\s*|\s+or\s+|\s+and\s+))*`[a-z]+`)"
                             % room_alt, para):
            pairs.append((m.group(1), names(m.group(2)), m.group(0)))
        for a, bs, quote in pairs:
            for b in bs:
                if b in rooms and b in deps[a]:
                    say('"%s": %s lists %s' % (quote, a, b))
    return findings


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--root", default=str(pathlib.Path(__file__).resolve().parents[2]))
    root = pathlib.Path(ap.parse_args().root)
    deps = deps_of(root)
    if not deps:
        print("no TVX_SUBSYSTEMS in %s" % (root / "CMakeLists.txt"))
        return 2
    findings = []
    for f in [root / "README.md"] + sorted((root / "docs").glob("*.md")):
        if f.exists():
            findings += check_text(f.relative_to(root).as_posix(), f.read_text(encoding="utf-8"), deps)
    for line in findings:
        print(line)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
