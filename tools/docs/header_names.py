#!/usr/bin/env python3
"""Checks that every header a comment or a doc names exists.

A comment in a C++ source (// or /* */ text) or a line of the README and
docs that names a header (a word ending in .h, bare or with folders) must
name a file of the repository: a bare name must be some file's name, a
name with folders the end of some file's path, or a header the build
generates (one CMakeLists.txt sets to a path under generated/). #include lines are the
compiler's to check; a name in capitals (CODES.h) is a placeholder in a
usage text, and a name after * a pattern (*_seam.h), so neither counts.

  tools/docs/header_names.py              check (exit 1 on a finding)
  tools/docs/header_names.py --root DIR   check another tree (the tests')
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[2]
if "--root" in sys.argv[1:-1]:
    ROOT = pathlib.Path(sys.argv[sys.argv.index("--root") + 1]).resolve()

SOURCES = ("tarvelix", "cli", "minihost", "host", "test", "tools", "bench")
SKIP = {"node_modules", "build", ".git"}
HEADER = re.compile(r"(?<![\w/.<\"*-])((?:[\w-]+/)*[\w-]+\.h)(?!\w|\.\w)")


def files():
    for p in ROOT.rglob("*"):
        rel = p.relative_to(ROOT)
        if p.is_file() and not SKIP.intersection(rel.parts) and not rel.parts[0].startswith("build"):
            yield rel


def comments(text):
    """Yields (line number, comment text) of a C++ source."""
    inblock = False
    for i, line in enumerate(text.split("\n"), 1):
        if inblock:
            end = line.find("*/")
            yield i, line if end < 0 else line[:end]
            inblock = end < 0
            continue
        if line.lstrip().startswith("#include"):
            continue
        code = re.sub(r'"(?:\\.|[^"\\])*"', '""', line)
        slash, block = code.find("//"), code.find("/*")
        if slash >= 0 and (block < 0 or slash < block):
            yield i, code[slash:]
        elif block >= 0:
            end = code.find("*/", block + 2)
            yield i, code[block:] if end < 0 else code[block:end]
            inblock = end < 0


def main():
    paths = [p.as_posix() for p in files()]
    cmake = ROOT / "CMakeLists.txt"
    if cmake.exists():
        paths += re.findall(r"\}/(generated/[\w/]+\.h)\)", cmake.read_text(encoding="utf-8"))
    names = {p.rsplit("/", 1)[-1] for p in paths}

    def known(name):
        if "/" not in name:
            return name in names
        return any(p == name or p.endswith("/" + name) for p in paths)

    found = []
    for rel in paths:
        top = rel.split("/", 1)[0]
        if rel.endswith((".cpp", ".h", ".inc")) and top in SOURCES:
            lines = comments((ROOT / rel).read_text(encoding="utf-8", errors="replace"))
        elif rel.endswith(".md") and (top == "docs" or rel in ("README.md", "bench/README.md")):
            lines = enumerate((ROOT / rel).read_text(encoding="utf-8").split("\n"), 1)
        else:
            continue
        for i, text in lines:
            for m in HEADER.finditer(text):
                name = m.group(1)
                stem = name.rsplit("/", 1)[-1][:-2]
                if stem.isupper() or known(name):
                    continue
                found.append("%s:%d: names %s, which no file is" % (rel, i, name))
    for f in found:
        print(f)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
