#!/usr/bin/env python3
"""The docs check of room dependencies on small trees: each case writes a
CMakeLists.txt with dependency lists and a docs page, runs
tools/docs/room_deps.py --root on it, and compares its outcome and the
finding it names with what the case expects.

Usage: room_deps_test.py --check <room_deps.py> --work <scratch dir>
"""
import argparse
import pathlib
import shutil
import subprocess
import sys

CMAKE = """set(TVX_SUBSYSTEMS frame linalg obsloop estimate solve entry)
set(TVX_DEPS_frame)
set(TVX_DEPS_linalg frame)
set(TVX_DEPS_obsloop frame linalg)
set(TVX_DEPS_estimate frame linalg obsloop)
set(TVX_DEPS_solve frame obsloop)
set(TVX_DEPS_entry frame estimate solve)
"""

TRUE_PAGE = """# rooms

#### `frame`: the floor

It depends on no other subsystem.

#### `entry`: the top

It depends on frame, estimate and solve; nothing depends on it.

- `estimate` on frame, linalg and obsloop (the loop's passes).
- `estimate` and `solve` never include each other.
- No file of `solve/` includes `estimate/`, and `solve` does not depend on `linalg`.
- Nothing in `obsloop` includes or links `estimate`, `solve` or `entry`.

`solve` as a whole depends on `frame` and `obsloop`. Some other sentence
says that the estimate depends on the data, which is not read.
"""

# (name, page, expected exit, text the output must hold)
CASES = [
    ("every sentence true", TRUE_PAGE, 0, ""),
    ("a list one room short", TRUE_PAGE.replace("on frame, linalg and obsloop", "on frame and linalg"), 1,
     "estimate depends on frame, linalg; its list is frame, linalg, obsloop"),
    ("a list with a room too many",
     TRUE_PAGE.replace("depends on `frame` and `obsloop`", "depends on `frame`, `linalg` and `obsloop`"), 1,
     "solve depends on frame, linalg, obsloop; its list is frame, obsloop"),
    ("a floor that depends on something", TRUE_PAGE.replace("#### `frame`", "#### `linalg`"), 1,
     "linalg depends on frame"),
    ("the top's list under its heading", TRUE_PAGE.replace("on frame, estimate and solve", "on frame and solve"), 1,
     "entry depends on frame, solve; its list is estimate, frame, solve"),
    ("nothing depends on a room that is used",
     TRUE_PAGE.replace("#### `entry`: the top\n\nIt depends on frame, estimate and solve; nothing",
                       "#### `obsloop`: the loop\n\nIt depends on frame and linalg; nothing"), 1,
     "nothing depends on obsloop, but estimate, solve does"),
    ("two rooms said not to include each other", TRUE_PAGE.replace("`estimate` and `solve` never", "`entry` and `solve` never"),
     1, "one lists the other"),
    ("no file of a room includes one it lists", TRUE_PAGE.replace("No file of `solve/` includes `estimate/`",
                                                                  "No file of `solve/` includes `obsloop/`"), 1,
     "solve lists obsloop"),
    ("does not depend, but does", TRUE_PAGE.replace("does not depend on `linalg`", "does not depend on `frame`"), 1,
     "solve lists frame"),
    ("nothing in a room includes one it lists", TRUE_PAGE.replace("`solve` or `entry`", "`solve` or `linalg`"), 1,
     "obsloop lists linalg"),
]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", required=True)
    ap.add_argument("--work", required=True)
    a = ap.parse_args()
    work = pathlib.Path(a.work)
    failed = 0
    for i, (name, page, want_rc, want_text) in enumerate(CASES):
        root = work / ("case%d" % i)
        shutil.rmtree(root, ignore_errors=True)
        (root / "docs").mkdir(parents=True)
        (root / "CMakeLists.txt").write_text(CMAKE)
        (root / "docs" / "rooms.md").write_text(page)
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
