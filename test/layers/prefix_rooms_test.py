#!/usr/bin/env python3
"""The prefix check on small trees: each case writes a few sources under
tarvelix/ and a docs/architecture.md with a table of rooms, runs
tools/docs/prefix_rooms.py --root on it and compares its outcome and the
finding it names with what the case expects.

Usage: prefix_rooms_test.py --check <prefix_rooms.py> --work <scratch dir>
"""
import argparse
import pathlib
import shutil
import subprocess
import sys

TABLE = """# architecture

<!-- prefix-rooms:begin -->
| room | prefixes | design names kept here with another room's prefix |
|---|---|---|
| `frame` | `modmem_` | `modpass_resetrun` |
| `obsloop` | `modpass_` | |
| `estimate/passes` | `zeltobs_` | `modpass_run` |
<!-- prefix-rooms:end -->
"""

FRAME = "int modmem_alloc(int n) { return n; }\nvoid modpass_resetrun() {}\n"
OBSLOOP = "int modpass_runwith(int a,\n                    int b) {\n  return a + b;\n}\n"
PASSES = "void modpass_run() {}\nint zeltobs_weight() { return 1; }\n"
CLEAN = {"frame/mem.cpp": FRAME, "obsloop/loop.cpp": OBSLOOP, "estimate/passes/pass.cpp": PASSES}


# (name, files, table, expected exit, text the output must hold)
CASES = [
    ("clean", CLEAN, TABLE, 0, ""),
    ("a function outside its prefix's room",
     dict(CLEAN, **{"estimate/passes/pass.cpp": PASSES + "void modpass_fitsums() {}\n"}), TABLE, 1,
     "modpass_fitsums: the prefix modpass_ belongs to obsloop, not estimate/passes"),
    ("a design name kept only in its listed room",
     dict(CLEAN, **{"obsloop/loop.cpp": OBSLOOP + "void modmem_resetrun() {}\n"}), TABLE, 1,
     "modmem_resetrun: the prefix modmem_ belongs to frame, not obsloop"),
    ("a design name listed for another room than its own",
     dict(CLEAN, **{"frame/mem.cpp": "int modmem_alloc(int n) { return n; }\n",
                    "obsloop/loop.cpp": OBSLOOP + "void modpass_resetrun() {}\n"}), TABLE, 1,
     "the design name modpass_resetrun is not defined in frame"),
    ("a design prefix missing from the table",
     dict(CLEAN, **{"obsloop/loop.cpp": OBSLOOP + "void modsdat_read() {}\n"}), TABLE, 1,
     "modsdat_read: the prefix modsdat_ is not in the table"),
    ("a row the code no longer has", dict(CLEAN, **{"estimate/passes/pass.cpp": "void modpass_run() {}\n"}),
     TABLE, 1, "no function of estimate/passes has the prefix zeltobs_"),
    ("a listed name that lives in its own room",
     CLEAN, TABLE.replace("| `obsloop` | `modpass_` | |", "| `obsloop` | `modpass_` | `modpass_runwith` |"), 1,
     "modpass_runwith lives in its prefix's room"),
    ("a prefix given two rooms", CLEAN, TABLE.replace("`zeltobs_` |", "`zeltobs_`, `modmem_` |"), 1,
     "the prefix modmem_ is given two rooms"),
    # Only functions other files can call count: file-local ones, calls
    # and declarations do not, nor names that are words, not prefixes.
    ("file-local functions, declarations and calls are not definitions",
     dict(CLEAN, **{"estimate/passes/pass.cpp": PASSES + "namespace {\nvoid modpass_local() {}\n}  // namespace\n"
                    "static int modpass_helper() { return 2; }\nvoid modpass_begin(int);\n"
                    "int zeltobs_sum() {\n  modpass_begin(1);\n  return 0;\n}\n"}), TABLE, 0, ""),
    ("names that begin with a word of their own",
     dict(CLEAN, **{"obsloop/loop.cpp": OBSLOOP + "double beta_variate() { return 0; }\n"}), TABLE, 0, ""),
    ("a definition in a named namespace counts",
     dict(CLEAN, **{"frame/mem.cpp": FRAME + "namespace tvx {\nvoid zeltobs_clear() {}\n}\n"}), TABLE, 1,
     "zeltobs_clear: the prefix zeltobs_ belongs to estimate/passes, not frame"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()
    work = pathlib.Path(args.work)
    failed = 0
    for i, (name, files, table, want_rc, want_text) in enumerate(CASES):
        root = work / ("case%02d" % i)
        shutil.rmtree(root, ignore_errors=True)
        for rel, text in files.items():
            path = root / "tarvelix" / rel
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        (root / "docs").mkdir(parents=True)
        (root / "docs" / "architecture.md").write_text(table)
        r = subprocess.run([sys.executable, args.check, "--root", str(root)], capture_output=True, text=True)
        ok = r.returncode == want_rc and want_text in r.stdout + r.stderr
        if want_rc == 0 and (r.stdout + r.stderr).strip():
            ok = False
        print("%s: %s" % ("ok  " if ok else "FAIL", name))
        if not ok:
            print("  exit %d (wanted %d), output:\n%s" % (r.returncode, want_rc, r.stdout + r.stderr))
            failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
