#!/usr/bin/env python3
"""The identity check on small trees: each case writes a family table, a
method table and a few sources under tarvelix/, runs tools/check_identity.py
--root on it and compares its outcome and the finding it names with what
the case expects.

Usage: check_identity_test.py --check <check_identity.py> --work <scratch dir>
"""
import argparse
import pathlib
import shutil
import subprocess
import sys

FAMILY_H = ("struct MethodFamily { bool likelihood; };\n"
            "extern const MethodFamily kLeastSquares, kGmm,\n    kFiml;\n")
FAMILY_CPP = ("const MethodFamily kGmm{false};\n"
              "bool isGmm(const MethodFamily* f) { return f == &kGmm; }\n")
METHOD_H = "enum EstMethodId : int {\n  kEstOls = 0, kEstGmm, kEstFiml, kEstMethodCount\n};\n"
PLAN = "int last() { return kEstFiml; }\n"
DRIVE = ("// The drive reads columns: family == &kGmm in a comment is no test.\n"
         "bool f(const Run& E) { return E.m->family->likelihood; }\n"
         "const char* s = \"kEstOls\";\n"
         "for (int id = 0; id < kEstMethodCount; ++id) {}\n"
         "bool g(const Options& o) { return estmethod_familyrequested(o, &kFiml); }\n")
CLEAN = {"estimate/methods/family.h": FAMILY_H, "estimate/methods/family.cpp": FAMILY_CPP,
         "estimate/method_table.h": METHOD_H, "estimate/methods/plan.cpp": PLAN,
         "estimate/methods/sequence.cpp": DRIVE,
         "estimate/methods/gmm.cpp": "bool bound(Run& E) { return gmmOn(E); }\n"}


def plant(path, text):
    return dict(CLEAN, **{path: CLEAN.get(path, "") + text})


# (name, files, expected exit, text the output must hold)
CASES = [
    ("clean: tables, comments, strings, the count, a table query, a family's own helper", CLEAN, 0, ""),
    ("a comparison with a family", plant("estimate/methods/sequence.cpp", "bool h = E.m->family == &kGmm;\n"), 1,
     "tarvelix/estimate/methods/sequence.cpp:6: compares with a family (== &kGmm)"),
    ("a family on the left of the comparison, across a line break in the list",
     plant("estimate/covariance/final.cpp", "if (&kFiml != fam) return;\n"), 1,
     "tarvelix/estimate/covariance/final.cpp:1: compares with a family (kFiml !=)"),
    ("a family's helper outside its own files",
     plant("estimate/methods/method_report.cpp", "if (E.fimlOn()) note();\n"), 1,
     "tarvelix/estimate/methods/method_report.cpp:1: asks the family's identity (fimlOn)"),
    ("another family's helper in a family's file",
     plant("estimate/methods/gmm.cpp", "if (likeOn(E)) return;\n"), 1,
     "tarvelix/estimate/methods/gmm.cpp:2: asks the family's identity (likeOn)"),
    ("a method id compared", plant("estimate/inference/refits.cpp", "bool ls = E.methodId == kEstOls;\n"), 1,
     "tarvelix/estimate/inference/refits.cpp:1: names a method's id (kEstOls)"),
    ("a method id in a request outside the table",
     plant("estimate/setup/rows.cpp", "if (estmethod_requested(o, kEstFiml)) grow();\n"), 1,
     "tarvelix/estimate/setup/rows.cpp:1: names a method's id (kEstFiml)"),
    ("an id in a code comment after code still counts the code",
     plant("estimate/methods/sequence.cpp", "int order[] = {kEstGmm};  // kEstOls\n"), 1,
     "names a method's id (kEstGmm)"),
    ("no family table to read", {k: v for k, v in CLEAN.items() if k != "estimate/methods/family.h"}, 1,
     "no family table"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = pathlib.Path(args.work)
    failed = 0
    for i, (name, files, want_rc, want_text) in enumerate(CASES):
        root = work / ("case%02d" % i)
        shutil.rmtree(root, ignore_errors=True)
        for rel, text in files.items():
            path = root / "tarvelix" / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        r = subprocess.run([sys.executable, args.check, "--root", str(root)], capture_output=True, text=True)
        out = r.stdout + r.stderr
        ok = r.returncode == want_rc and want_text in out
        if want_rc == 0 and out.strip():
            ok = False
        print("%s: %s" % ("ok  " if ok else "FAIL", name))
        if not ok:
            print("  exit %d (wanted %d), output:\n%s" % (r.returncode, want_rc, out))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
