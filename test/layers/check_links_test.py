#!/usr/bin/env python3
"""The link check on small built trees: each case compiles one tiny source
per subsystem into libtvx_<sub>.a, writes a CMakeLists.txt of dependency
lists, runs tools/check_links.py and compares its outcome and the violation
it names with what the case expects.

Usage: check_links_test.py --check <check_links.py> --work <scratch dir>
         --cxx <compiler> --ar <ar> --nm <nm> [--runtime <library>]...
"""
import argparse
import os
import shutil
import subprocess
import sys

from fixture_objects import compile_once

# How the fixtures are compiled.
FLAGS = ["-O0", "-fPIC"]

LISTS = ("set(TVX_SUBSYSTEMS frame linalg entry)\nset(TVX_DEPS_frame)\n"
         "set(TVX_DEPS_linalg   frame)\nset(TVX_DEPS_entry frame\n    linalg)\n")
# entry reaches frame only through linalg's list, not its own.
LISTS_NARROW = LISTS.replace("set(TVX_DEPS_entry frame\n    linalg)", "set(TVX_DEPS_entry linalg)")
# store is listed but has no library.
LISTS_STORE = LISTS.replace("linalg entry)", "linalg entry store)") + "set(TVX_DEPS_store frame)\n"

FRAME = "int frame_base() { return 1; }\n"
LINALG = "int frame_base();\nint linalg_solve() { return frame_base() + 1; }\n"
# The runtime: the C library, operator new and delete, an exception.
ENTRY = """#include <cstring>
#include <stdexcept>
int frame_base();
int linalg_solve();
int entry_run(const char* s) {
  int* p = new int(linalg_solve());
  int r = *p + frame_base() + (int)std::strlen(s);
  delete p;
  if (r < 0) throw std::runtime_error("negative");
  return r;
}
"""
CLEAN = {"frame": FRAME, "linalg": LINALG, "entry": ENTRY}

# name, lists, sources (each replaces the clean one of its subsystem),
# use the runtime libraries, expected ("" passes, else a text of the message)
CASES = [
    ("clean", LISTS, {}, True, ""),
    ("upward", LISTS,
     {"frame": "int linalg_solve();\nint frame_base() { return linalg_solve(); }\n"}, True,
     "libtvx_frame.a: linalg_solve() [_Z12linalg_solvev] is defined in libtvx_linalg.a, "
     "but linalg is not in the dependency list of frame"),
    ("only-through-a-dependency", LISTS_NARROW, {}, True,
     "libtvx_entry.a: frame_base() [_Z10frame_basev] is defined in libtvx_frame.a, "
     "but frame is not in the dependency list of entry"),
    ("weak-reference-upward", LISTS,
     {"frame": "__attribute__((weak)) int linalg_solve();\n"
               "int frame_base() { return linalg_solve ? linalg_solve() : 1; }\n"}, True,
     "libtvx_frame.a: linalg_solve() [_Z12linalg_solvev] is defined in libtvx_linalg.a"),
    ("defined-nowhere", LISTS,
     {"linalg": LINALG + "int lost_helper();\nint linalg_other() { return lost_helper(); }\n"}, True,
     "libtvx_linalg.a: lost_helper() [_Z11lost_helperv] is defined by no subsystem library "
     "and not by the runtime"),
    ("without-the-runtime", LISTS, {}, False,
     "libtvx_entry.a: strlen is defined by no subsystem library and not by the runtime"),
    ("listed-without-a-library", LISTS_STORE, {}, True, "subsystem store has no library"),
]


def build_case(root, a, lists, sources, cache):
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
        f.write(lists)
    for sub, text in sources.items():
        obj = os.path.join(root, f"{sub}.o")
        shutil.copyfile(compile_once(a.cxx, FLAGS, a.work, text, cache), obj)
        subprocess.run([a.ar, "rcs", os.path.join(root, f"libtvx_{sub}.a"), obj], check=True)


def main(argv):
    ap = argparse.ArgumentParser()
    for opt in ("--check", "--work", "--cxx", "--ar", "--nm"):
        ap.add_argument(opt, required=True)
    ap.add_argument("--runtime", action="append", default=[])
    a = ap.parse_args(argv)

    shutil.rmtree(os.path.join(a.work, "objects"), ignore_errors=True)
    cache = {}
    failures = 0
    for name, lists, edits, with_runtime, expect in CASES:
        root = os.path.join(a.work, name)
        build_case(root, a, lists, {**CLEAN, **edits}, cache)
        cmd = [sys.executable, a.check, "--lists", os.path.join(root, "CMakeLists.txt"),
               "--libdir", root, "--nm", a.nm]
        if with_runtime:
            # The fixtures need only the shared runtime libraries; the static
            # ones (libgcc.a) are slow to read and define nothing they use.
            for r in a.runtime:
                if ".so" in os.path.basename(r):
                    cmd += ["--runtime", r]
        r = subprocess.run(cmd, capture_output=True, text=True)
        if expect == "":
            if r.returncode != 0:
                print(f"{name}: a clean tree failed the check:\n{r.stderr}", file=sys.stderr)
                failures += 1
        elif r.returncode == 0 or expect not in r.stderr:
            print(f"{name}: expected a failure naming \"{expect}\", got rc={r.returncode}:\n{r.stderr}",
                  file=sys.stderr)
            failures += 1
        else:
            print(f"{name}: failed as expected:\n{r.stderr}")
    if failures:
        print(f"{failures} case(s) of the link check went wrong", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
