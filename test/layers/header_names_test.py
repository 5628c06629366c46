#!/usr/bin/env python3
"""The header-name check on small trees: each case writes a few files,
runs tools/docs/header_names.py --root on them and compares its outcome
and the finding it names with what the case expects.

Usage: header_names_test.py --check <header_names.py> --work <scratch dir>
"""
import argparse
import pathlib
import shutil
import subprocess
import sys

CMAKE = "set(TVX_CODES ${CMAKE_BINARY_DIR}/generated/codes_named.h)\n"
CLEAN = {
    "tarvelix/obsloop/readers.h": "// Inputs read from data sets.\n#pragma once\n",
    "tarvelix/obsloop/readers.cpp": "// Inputs read from data sets (see readers.h).\n"
                                    "#include \"tarvelix/obsloop/readers.h\"\n",
    "docs/obsloop.md": "# obsloop\n\nThe readers (`obsloop/readers.h`) and the generated codes_named.h.\n",
}

# (name, files added to or replacing the clean tree, expected exit, text the output must hold)
CASES = [
    ("clean", {}, 0, ""),
    ("a comment names a header that is gone",
     {"tarvelix/obsloop/readers.cpp": "// Inputs read from data sets (see indata.h).\n"},
     1, "tarvelix/obsloop/readers.cpp:1: names indata.h"),
    ("a block comment names a header that is gone",
     {"tarvelix/obsloop/pass.cpp": "int a;\n/* The pass: see\n   passes.h for its hooks. */\n"},
     1, "tarvelix/obsloop/pass.cpp:3: names passes.h"),
    ("a doc names a header that is gone",
     {"docs/obsloop.md": "# obsloop\n\nThe hooks are in `hettest.h`.\n"}, 1, "docs/obsloop.md:3: names hettest.h"),
    ("a folder that does not hold the header",
     {"docs/obsloop.md": "# obsloop\n\nSee estimate/readers.h.\n"}, 1, "names estimate/readers.h"),
    # The compiler checks includes; string literals, placeholders in
    # capitals and patterns are not names of a file.
    ("includes, strings, placeholders and patterns",
     {"tarvelix/obsloop/other.cpp": "#include \"tarvelix/obsloop/gone.h\"\n"
                                    "const char* k = \"// fake.h\";  // writes OUT.h\n"
                                    "// every *_seam.h of the tests\n"},
     0, ""),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = pathlib.Path(a.work)
    failed = 0
    for i, (name, files, want_rc, want_text) in enumerate(CASES):
        root = work / ("case%d" % i)
        shutil.rmtree(root, ignore_errors=True)
        for rel, text in dict(CLEAN, **files).items():
            (root / rel).parent.mkdir(parents=True, exist_ok=True)
            (root / rel).write_text(text)
        (root / "CMakeLists.txt").write_text(CMAKE)
        r = subprocess.run([sys.executable, a.check, "--root", str(root)], capture_output=True, text=True)
        ok = r.returncode == want_rc and want_text in r.stdout
        if not ok:
            failed += 1
            print("FAIL %s: exit %d (want %d), output:\n%s" % (name, r.returncode, want_rc, r.stdout))
        else:
            print("ok   %s" % name)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
