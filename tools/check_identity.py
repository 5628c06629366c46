#!/usr/bin/env python3
"""Checks that the estimation asks the family and method tables, never a
family's or a method's identity.

The method families (estimate/methods/family.h) and the methods
(estimate/method_table.h, rows in estimate/methods/plan.cpp) are tables:
what the drive, the covariance, the inference and the set-up need to know
of a method is a column of one of them. Outside the table files, a source
under tarvelix/ fails the check when it

  - compares with a family (`family == &kGmm`, `&kFiml != f`),
  - calls a family's "is it me" helper (`fimlOn()`, `gmmOn(E)`, ...; the
    family's own files may ask of their own record: gmmOn in gmm.*),
  - names a method's id (`kEstOls`, `methodId == kEstFiml`, an order of
    ids); the count kEstMethodCount is no identity.

Passing a family to a table query (`estmethod_familyrequested(o, &kFiml)`:
whether the FIT asks for a method of that family) is the table answering
and passes. The families and ids are read from the tree itself
(`extern const MethodFamily ...;` in family.h, `enum EstMethodId` in
method_table.h), so a new family or method is held to the rule at once.

  tools/check_identity.py              check (exit 1 on a finding)
  tools/check_identity.py --root DIR   check another tree (the tests')
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
if "--root" in sys.argv[1:-1]:
    ROOT = pathlib.Path(sys.argv[sys.argv.index("--root") + 1]).resolve()
SRC = ROOT / "tarvelix"
FAMILY_H = "estimate/methods/family.h"
METHOD_H = "estimate/method_table.h"
TABLE_FILES = {FAMILY_H, "estimate/methods/family.cpp", METHOD_H, "estimate/methods/plan.cpp"}
# The "is the current method of this family" helpers, by the stem of the
# family's own files that may use them.
HELPERS = {"fimlOn": "fiml", "likeOn": "likelihood", "gmmOn": "gmm", "lsOn": "least_squares",
           "ivOn": "instrumental"}


def strip(text):
    """Comments and string literals blanked, line numbers kept."""
    text = re.sub(r"/\*.*?\*/", lambda m: re.sub(r"[^\n]", " ", m.group(0)), text, flags=re.S)
    text = re.sub(r"//[^\n]*", "", text)
    return re.sub(r'"(?:\\.|[^"\\\n])*"', '""', text)


def families():
    path = SRC / FAMILY_H
    if not path.exists():
        return []
    names = []
    for m in re.finditer(r"extern\s+const\s+MethodFamily\s+([^;]+);", strip(path.read_text(encoding="utf-8"))):
        names += [n.strip() for n in m.group(1).split(",") if n.strip()]
    return names


def method_ids():
    path = SRC / METHOD_H
    if not path.exists():
        return []
    m = re.search(r"enum\s+EstMethodId\b[^{]*\{([^}]*)\}", strip(path.read_text(encoding="utf-8")))
    if not m:
        return []
    ids = [re.sub(r"=.*", "", n).strip() for n in m.group(1).split(",")]
    return [n for n in ids if n and not n.endswith("Count")]


def main():
    fams = families()
    ids = method_ids()
    if not fams or not ids:
        print(f"check_identity: no family table in {FAMILY_H} or no method ids in {METHOD_H}")
        return 1
    fam = "|".join(map(re.escape, fams))
    rules = [
        (re.compile(rf"(?:==|!=)\s*&?\s*(?:{fam})\b|\b(?:{fam})\s*(?:==|!=)"), "compares with a family"),
        (re.compile(r"\b(" + "|".join(ids) + r")\b"), "names a method's id"),
    ]
    helper = re.compile(r"\b(" + "|".join(HELPERS) + r")\s*\(")
    findings = []
    for path in sorted(SRC.rglob("*")):
        if path.suffix not in (".cpp", ".h") or not path.is_file():
            continue
        rel = path.relative_to(SRC).as_posix()
        if rel in TABLE_FILES:
            continue
        lines = strip(path.read_text(encoding="utf-8", errors="replace")).split("\n")
        for no, line in enumerate(lines, 1):
            for rx, what in rules:
                m = rx.search(line)
                if m:
                    findings.append(f"tarvelix/{rel}:{no}: {what} ({m.group(0).strip()}); ask a column of the table")
            for m in helper.finditer(line):
                if path.stem.startswith(HELPERS[m.group(1)]):
                    continue
                findings.append(f"tarvelix/{rel}:{no}: asks the family's identity ({m.group(1)}); "
                                "ask a column of the table")
    for f in findings:
        print(f)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
