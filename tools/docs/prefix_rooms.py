#!/usr/bin/env python3
"""Checks that a function's prefix leads to its room.

The table between the prefix-rooms markers of docs/architecture.md gives
each room of the module (a subsystem; inside estimate/ a stage folder) the
prefixes of its functions, and lists the design names that keep their
prefix in another room. Every function defined with external linkage under
tarvelix/ whose name starts with a prefix of the table must live in that
prefix's room, unless the list names it; a name that starts with mod or
zelt must have its prefix in the table. A prefix or design name the table
holds but the code no longer has fails too, so the table stays true.

  tools/docs/prefix_rooms.py              check (exit 1 on a finding)
  tools/docs/prefix_rooms.py --list       print each prefix with its rooms
  tools/docs/prefix_rooms.py --root DIR   check another tree (the tests')
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
if "--root" in sys.argv[1:-1]:
    ROOT = pathlib.Path(sys.argv[sys.argv.index("--root") + 1]).resolve()
SRC = ROOT / "tarvelix"
DOC = ROOT / "docs" / "architecture.md"
BEGIN = "<!-- prefix-rooms:begin -->"
END = "<!-- prefix-rooms:end -->"

NAME = r"[a-z][a-z0-9]*_[a-z0-9_]+"
HEAD = re.compile(r"^(?!static\b|return\b|if\b|for\b|while\b|switch\b|inline\s+constexpr\b)"
                  r"(?:[A-Za-z_][\w:<>,\*& ]*?[ \*&])?(" + NAME + r")\(")
DESIGN = re.compile(r"^(?:mod|zelt)[a-z0-9]*$")


def strip(text):
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    # String and character literals may hold braces.
    text = re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)
    return re.sub(r"'(?:\\.|[^'\\\n])'", "' '", text)


def definitions(path):
    """Yields the names defined with external linkage in one file: at the
    file's top level or in a named namespace, not static, not in an
    anonymous namespace, followed by a body."""
    text = strip(path.read_text(encoding="utf-8", errors="replace"))
    # The depth of anonymous namespaces at each offset.
    anon = [0] * (len(text) + 1)
    stack = []
    level = 0
    for i, c in enumerate(text):
        if c == "{":
            stack.append(bool(re.search(r"\bnamespace\s*$", text[max(0, i - 40):i])))
            level += stack[-1]
        elif c == "}" and stack:
            level -= stack.pop()
        anon[i + 1] = level
    offset = 0
    for line in text.split("\n"):
        m = HEAD.match(line)
        if m and anon[offset] == 0:
            pos = offset + m.end() - 1
            depth = 0
            while pos < len(text):
                if text[pos] == "(":
                    depth += 1
                elif text[pos] == ")":
                    depth -= 1
                    if depth == 0:
                        break
                pos += 1
            tail = re.match(r"\s*(?:const\s*)?(?:noexcept\s*)?(?:->\s*[\w:<>\*& ]+)?\s*([{;=])", text[pos + 1:pos + 200])
            if tail and tail.group(1) == "{":
                yield m.group(1)
        offset += len(line) + 1


def room(path):
    parts = path.relative_to(SRC).parts
    if parts[0] == "estimate" and len(parts) > 2:
        return "estimate/" + parts[1]
    return parts[0]


def defined():
    out = {}
    for path in sorted(SRC.rglob("*")):
        if path.suffix in (".cpp", ".h", ".inc"):
            for name in definitions(path):
                out.setdefault(name, set()).add((room(path), path.relative_to(ROOT).as_posix()))
    return out


def read_table():
    doc = DOC.read_text(encoding="utf-8")
    if BEGIN not in doc or END not in doc:
        sys.exit("docs/architecture.md lacks the prefix-rooms markers")
    body = doc.split(BEGIN, 1)[1].split(END, 1)[0]
    rooms, kept = {}, {}
    for line in body.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        where = cells[0].strip("`")
        for p in re.findall(r"`([a-z0-9]+)_`", cells[1]):
            if p in rooms:
                sys.exit("docs/architecture.md: the prefix %s_ is given two rooms" % p)
            rooms[p] = where
        for n in re.findall(r"`(" + NAME + r")`", cells[2]):
            kept[n] = where
    return rooms, kept


def main():
    found = defined()
    if "--list" in sys.argv[1:]:
        by = {}
        for name, places in found.items():
            for r, _ in places:
                by.setdefault(name.split("_", 1)[0], set()).add(r)
        for p, rs in sorted(by.items()):
            print("%-16s %s" % (p + "_", ", ".join(sorted(rs))))
        return 0
    rooms, kept = read_table()
    errors = []
    used = set()
    for name, places in sorted(found.items()):
        p = name.split("_", 1)[0]
        for r, file in sorted(places):
            if p not in rooms:
                if DESIGN.match(p):
                    errors.append("%s: %s: the prefix %s_ is not in the table" % (file, name, p))
                continue
            used.add(p)
            if r == rooms[p]:
                continue
            if kept.get(name) == r:
                continue
            errors.append("%s: %s: the prefix %s_ belongs to %s, not %s" % (file, name, p, rooms[p], r))
    for p, r in sorted(rooms.items()):
        if p not in used:
            errors.append("docs/architecture.md: no function of %s has the prefix %s_" % (r, p))
    for n, r in sorted(kept.items()):
        if not any(pr == r for pr, _ in found.get(n, ())):
            errors.append("docs/architecture.md: the design name %s is not defined in %s" % (n, r))
        elif rooms.get(n.split("_", 1)[0]) == r:
            errors.append("docs/architecture.md: %s lives in its prefix's room; it needs no entry" % n)
    for e in errors:
        print(e)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
