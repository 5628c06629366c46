#!/usr/bin/env python3
"""The caller check on small built trees: each case compiles tiny sources the
way the module is built (position-independent, optimised), archives them as
a module library and a host library, writes the allow list, runs
tools/check_callers.py and compares its outcome and the lines it prints with
what the case expects.

Usage: check_callers_test.py --check <check_callers.py> --work <scratch dir>
         --cxx <compiler> --ar <ar> [--objdump <objdump>]
"""
import argparse
import os
import shutil
import subprocess
import sys

from fixture_objects import compile_once

# How the fixtures are compiled.
FLAGS = ["-std=c++20", "-O2", "-g", "-fPIC"]

# The module's entry, found by name; it reaches the rest.
ENTRY = """int solve_step(int);
extern "C" int zur_main(int x) { return solve_step(x); }
"""
# A caller and its helper in one unit: the call is seen through the unit's
# own relocation.
SOLVE = """int solve_helper(int x) { return x * 3 + 1; }
int solve_step(int x) { return solve_helper(x) + 2; }
"""
ALLOW = "zur_main | exported: the host finds it by name\n"

# name, module sources, host sources, allow list,
# expected exit status, lines the output must hold, lines it must not
CASES = [
    ("clean", {"entry": ENTRY, "solve": SOLVE}, {}, ALLOW, 0,
     ["functions of the module"], ["no caller"]),
    ("unused-function", {"entry": ENTRY, "solve": SOLVE + "int only_tests(int x) { return x - 7; }\n"},
     {}, ALLOW, 1, ["no caller outside the tests: only_tests(int)"], ["solve_helper"]),
    ("only-itself", {"entry": ENTRY, "solve": SOLVE +
                     "int countdown(int x) { return x > 0 ? countdown(x - 1) + 1 : 0; }\n"},
     {}, ALLOW, 1, ["no caller outside the tests: countdown(int)"], []),
    ("helper-of-an-unused-function", {"entry": ENTRY, "solve": SOLVE,
                                      "extra": "int inner(int x) { return x + 5; }\n"
                                               "int outer(int x) { return inner(x) * 2; }\n"},
     {}, ALLOW, 1, ["no caller outside the tests: outer(int)",
                        "no caller outside the tests: inner(int)"], []),
    # A file-local helper between a caller and a callee: the assembler
    # resolves the call of the helper within the section, so only the
    # disassembly shows it.
    ("through-a-local-function", {"entry": ENTRY, "solve": """
int deep(int x) { return x ^ 5; }
static __attribute__((noinline)) int local_step(int x) { return deep(x) + 1; }
int solve_step(int x) { return local_step(x) * 2; }
"""}, {}, ALLOW, 0, [], ["no caller"]),
    ("only-a-local-function-without-a-caller-calls-it", {"entry": ENTRY, "solve": SOLVE + """
int deep(int x) { return x ^ 5; }
static __attribute__((used, noinline)) int stray(int x) { return deep(x) + 1; }
"""}, {}, ALLOW, 1, ["no caller outside the tests: deep(int)"], ["stray"]),
    ("through-a-local-function-of-an-unused-function", {"entry": ENTRY, "solve": SOLVE + """
int deep(int x) { return x ^ 5; }
static __attribute__((noinline)) int local_step(int x) { return deep(x) + 1; }
int only_tests(int x) { return local_step(x) * 2; }
"""}, {}, ALLOW, 1, ["no caller outside the tests: only_tests(int)",
                         "no caller outside the tests: deep(int)"], ["local_step"]),
    ("two-unused-functions-calling-each-other", {"entry": ENTRY, "solve": SOLVE + """
__attribute__((noinline)) int ping(int x);
__attribute__((noinline)) int pong(int x) { return x > 0 ? ping(x - 1) : 0; }
__attribute__((noinline)) int ping(int x) { return x > 0 ? pong(x - 2) + 1 : 1; }
"""}, {}, ALLOW, 1, ["no caller outside the tests: ping(int)",
                         "no caller outside the tests: pong(int)"], []),
    ("another-unit-calls-it", {"entry": ENTRY, "solve": "int solve_helper(int);\n"
                               "int solve_step(int x) { return solve_helper(x) + 2; }\n",
                               "helper": "int solve_helper(int x) { return x * 3 + 1; }\n"},
     {}, ALLOW, 0, [], ["no caller"]),
    ("through-a-table-and-a-vtable", {"entry": ENTRY, "solve": """
int slot_a(int x) { return x + 1; }
int slot_b(int x) { return x + 2; }
int (*const kSlots[])(int) = {slot_a, slot_b};
struct Shape { virtual ~Shape(); virtual int area(int) const; };
Shape::~Shape() {}
int Shape::area(int x) const { return x * x; }
int solve_step(int x) { Shape s; const Shape& r = s; return kSlots[x & 1](x) + r.area(x); }
"""}, {}, ALLOW, 0, [], ["no caller"]),
    ("at-start-up", {"entry": ENTRY, "solve": SOLVE + """
int register_me() { return 4; }
struct Registrar { int v; Registrar() : v(register_me()) {} };
Registrar registrar;
"""}, {}, ALLOW, 0, [], ["no caller"]),
    ("only-the-host-calls-it", {"entry": ENTRY, "solve": SOLVE + "int host_service(int x) { return -x; }\n"},
     {"host": "int host_service(int);\nint host_main() { return host_service(3); }\n"},
     ALLOW, 0, [], ["no caller"]),
    ("allowed", {"entry": ENTRY, "solve": SOLVE + "int offered(int x) { return x / 2; }\n"}, {},
     ALLOW + "offered(int) | offered to an embedding caller\n", 0, [], ["no caller"]),
    ("an-allowed-function-reaches-its-helper", {"entry": ENTRY, "solve": SOLVE + """
__attribute__((noinline)) int offered_helper(int x) { return x * 7; }
int offered(int x) { return offered_helper(x) + 1; }
"""}, {}, ALLOW + "offered(int) | offered to an embedding caller\n", 0, [], ["no caller"]),
    ("allowed-without-a-reason", {"entry": ENTRY, "solve": SOLVE}, {},
     ALLOW + "solve_helper(int) | \n", 1, ["solve_helper(int) has no reason"], []),
    ("allowed-but-called", {"entry": ENTRY, "solve": SOLVE}, {},
     ALLOW + "solve_helper(int) | said to be offered\n", 1,
     ["allowed but called by the module after all: solve_helper(int)"], []),
    ("allowed-but-absent", {"entry": ENTRY, "solve": SOLVE}, {},
     ALLOW + "gone(int) | was offered\n", 1,
     ["allowed but not a function of the module: gone(int)"], []),
    # An entry must name a function the module itself defines: one that only
    # the host defines, or that only a test seam would define (outside the
    # module's libraries), is as absent as a function nobody defines.
    ("allowed-but-only-the-host-defines-it", {"entry": ENTRY, "solve": SOLVE},
     {"host": "int host_only(int x) { return x + 9; }\nint host_main() { return host_only(1); }\n"},
     ALLOW + "host_only(int) | was offered by the module\n", 1,
     ["allowed but not a function of the module: host_only(int)"], []),
    ("allowed-but-the-module-only-declares-it", {"entry": ENTRY, "solve": SOLVE +
                                                 "int declared_only(int);\nint solve_more(int x) { return declared_only(x); }\n"},
     {"host": "int solve_more(int);\nint host_main() { return solve_more(2); }\n"},
     ALLOW + "declared_only(int) | was offered\n", 1,
     ["allowed but not a function of the module: declared_only(int)"], []),
    ("listed-as-still-to-remove", {"entry": ENTRY, "solve": SOLVE + "int only_tests(int x) { return x - 7; }\n"},
     {}, ALLOW, 1, ["listed as still to remove: only_tests(int)"], [], "only_tests(int) | only tests call it\n"),
    ("the-entry-unlisted", {"entry": ENTRY, "solve": SOLVE}, {}, "", 1,
     ["no caller outside the tests: zur_main", "no caller outside the tests: solve_step(int)"], []),
]


def archive(a, path, sources, cache):
    objs = []
    for unit, text in sorted(sources.items()):
        # The member takes the unit's name, as the build names its objects.
        obj = os.path.join(os.path.dirname(path), unit + ".cpp.o")
        shutil.copyfile(compile_once(a.cxx, FLAGS, a.work, text, cache), obj)
        objs.append(obj)
    subprocess.run([a.ar, "qc", path] + objs, check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--check", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--cxx", required=True)
    ap.add_argument("--ar", required=True)
    ap.add_argument("--objdump", default="objdump")
    a = ap.parse_args()
    cache = {}
    failed = []
    for name, module, host, allow, status, want, refuse, *pending in CASES:
        root = os.path.join(a.work, name)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "module"))
        os.makedirs(os.path.join(root, "host"))
        lib = os.path.join(root, "module", "libtvx_solve.a")
        archive(a, lib, module, cache)
        args = [sys.executable, a.check, "--objdump", a.objdump, "--module", lib]
        if host:
            hostlib = os.path.join(root, "host", "libminihost.a")
            archive(a, hostlib, host, cache)
            args.append(hostlib)
        with open(os.path.join(root, "allow.txt"), "w") as f:
            f.write(allow)
        args += ["--allow", os.path.join(root, "allow.txt")]
        if pending:
            # The list of functions still to remove, which must stay empty.
            with open(os.path.join(root, "pending.txt"), "w") as f:
                f.write(pending[0])
            args += ["--pending", os.path.join(root, "pending.txt")]
        r = subprocess.run(args, capture_output=True, text=True)
        out = r.stdout + r.stderr
        problems = []
        if r.returncode != status:
            problems.append(f"exit status {r.returncode}, expected {status}")
        problems += [f"no line with: {w}" for w in want if w not in out]
        problems += [f"a line with: {w}" for w in refuse if w in out]
        if problems:
            failed.append(f"{name}: " + "; ".join(problems) + "\n" + out)
    for f in failed:
        print(f)
    print(f"{len(CASES) - len(failed)} of {len(CASES)} cases as expected")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
