#!/usr/bin/env python3
"""Checks the README and docs: every Markdown link and every repository
path written in backticks exists, and no text names a word of the
project's list of names it must not use (one word or phrase a line in the
file given with --names, if any).

  tools/docs/check_docs.py [--names FILE]    exit 1 on any finding
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
FILES = [ROOT / "README.md", ROOT / "CHANGELOG.md", ROOT / "bench" / "README.md", ROOT / "bench" / "notes.md"] + \
    sorted((ROOT / "bench").glob("history-*.md")) + sorted((ROOT / "docs").glob("*.md"))
TOP = {p.name for p in ROOT.iterdir()}
LINK = re.compile(r"\]\(([^)#\s]+)(?:#[^)]*)?\)")
TICK = re.compile(r"`([^`\n]+)`")
EXT = (".cpp", ".h", ".md", ".sh", ".py", ".tvx", ".csv", ".msg", ".tvg", ".tvk",
       ".txt", ".json", ".png", ".cmake", ".R", ".inc", ".map")


def candidates(text):
    """Backticked texts that name a file or folder of the repository."""
    for m in TICK.finditer(text):
        t = m.group(1).strip()
        if " " in t or "*" in t or "<" in t or "$" in t or "=" in t:
            continue
        first = t.split("/", 1)[0]
        if "/" in t and first in TOP:
            yield t
        elif t.endswith(EXT) and "/" in t and first in TOP:
            yield t


def exists(rel):
    p = ROOT / rel.rstrip("/")
    if p.exists():
        return True
    # A stem names its sources or its built program (bench/sweep_bench).
    if list(p.parent.glob(p.name + ".*")) or list(p.parent.glob(p.name + "_*.*")):
        return True
    # Generated files live in a build tree (build/, build-bench/ ...).
    return rel.startswith("generated/") or re.match(r"build(-[a-z]+)?/", rel) is not None


def main():
    names = []
    if "--names" in sys.argv:
        path = sys.argv[sys.argv.index("--names") + 1]
        names = [l.strip() for l in open(path, encoding="utf-8") if l.strip()]
    bad = 0
    for f in FILES:
        text = f.read_text(encoding="utf-8")
        rel = f.relative_to(ROOT).as_posix()
        for m in LINK.finditer(text):
            target = m.group(1)
            if re.match(r"[a-z]+:", target):
                continue
            if not (f.parent / target).exists():
                print("%s: broken link %s" % (rel, target))
                bad += 1
        for t in candidates(text):
            if not exists(t):
                print("%s: no such path %s" % (rel, t))
                bad += 1
        for n in names:
            for i, line in enumerate(text.split("\n"), 1):
                if re.search(r"\b%s\b" % re.escape(n), line, re.I):
                    print("%s:%d: names %r" % (rel, i, n))
                    bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
