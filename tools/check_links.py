#!/usr/bin/env python3
"""Checks the layers of the built subsystem libraries at the link level.

Every undefined symbol of libtvx_<sub>.a must be defined inside the same
library or in the library of a subsystem that TVX_DEPS_<sub> names (the
direct list, as the include check reads it: a subsystem's tests link its
list, and a symbol reached only through a dependency's dependency is still
a use that the list must say). A symbol that no subsystem library defines
must come from the runtime: the C and C++ runtime libraries and BLAS, whose
defined symbols are read from the libraries given with --runtime.

The host boundary: the module reaches the host only through the function
tables of the HostContext that zur_main receives (host/context.h; the qz
wrappers of host/ are inline and read the context through qzContext(),
which frame defines). The host reaches the module only through the two
exported functions and the vector slots. The boundary therefore leaves no
symbol undefined, and none is allowed for it; the only names allowed by
pattern are the two that the static linker itself provides (below).

Usage:
  check_links.py --lists <CMakeLists.txt> --libdir <dir of libtvx_*.a>
                 [--nm nm] [--runtime <library>]...
Exits 1 with a list of every violation found, 0 when every symbol resolves
within the layers.
"""
import argparse
import os
import re
import subprocess
import sys

# Provided by the static linker and the start files of every shared object,
# not by a library: the GOT anchor and the handle of the object itself;
# and by the dynamic linker: the access to thread-local storage that code
# of a shared object with thread_local variables calls.
LINKER_PROVIDED = re.compile(r"^(_GLOBAL_OFFSET_TABLE_|__dso_handle|__tls_get_addr)$")

# nm's letters for a symbol that the object needs but does not define
# (w and v: weak references, which may stay undefined but are still uses).
UNDEFINED = {"U", "w", "v"}


def read_lists(path):
    """The subsystems and their dependency lists, as CMakeLists.txt sets them."""
    with open(path, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"set\(TVX_SUBSYSTEMS([^)]*)\)", text)
    if not m:
        raise SystemExit(f"check_links: no TVX_SUBSYSTEMS in {path}")
    subs = m.group(1).split()
    deps = {}
    for sub in subs:
        d = re.search(r"set\(TVX_DEPS_" + re.escape(sub) + r"(\)|\s[^)]*\))", text)
        if not d:
            raise SystemExit(f"check_links: no dependency list for {sub} in {path}")
        deps[sub] = d.group(1).rstrip(")").split()
    return subs, deps


def run_nm(nm, args, path):
    r = subprocess.run([nm] + args + [path], capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"check_links: {nm} {' '.join(args)} {path} failed:\n{r.stderr}")
    return r.stdout


def archive_symbols(nm, path):
    """(defined, undefined) global symbols of a static library; a symbol one
    member needs and another defines counts as defined."""
    defined, needed = set(), set()
    for line in run_nm(nm, ["-g", "-P"], path).splitlines():
        parts = line.split()
        if len(parts) < 2 or line.rstrip().endswith(":"):
            continue  # blank, or the "lib.a[member.o]:" header of a member
        name, kind = parts[0], parts[1]
        (needed if kind in UNDEFINED else defined).add(name)
    return defined, needed - defined


def runtime_symbols(nm, paths):
    names = set()
    for p in paths:
        args = ["-g", "-P", "--defined-only"]
        if ".so" in p.rsplit("/", 1)[-1]:
            args = ["-D"] + args
        for line in run_nm(nm, args, p).splitlines():
            parts = line.split()
            if len(parts) >= 2 and not line.rstrip().endswith(":"):
                names.add(parts[0].split("@")[0])
    return names


def demangle(names):
    if not names:
        return {}
    try:
        r = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
        out = r.stdout.splitlines()
        if r.returncode == 0 and len(out) == len(names):
            return dict(zip(names, out))
    except OSError:
        pass
    return {n: n for n in names}


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--lists", required=True)
    ap.add_argument("--libdir", required=True)
    ap.add_argument("--nm", default="nm")
    ap.add_argument("--runtime", action="append", default=[])
    a = ap.parse_args(argv)

    subs, deps = read_lists(a.lists)
    defined, needed = {}, {}
    for sub in subs:
        lib = os.path.join(a.libdir, f"libtvx_{sub}.a")
        if not os.path.isfile(lib):
            raise SystemExit(f"check_links: subsystem {sub} has no library {lib}")
        defined[sub], needed[sub] = archive_symbols(a.nm, lib)
    for lib in a.runtime:
        if not os.path.isfile(lib):
            raise SystemExit(f"check_links: no runtime library {lib}")
    runtime = runtime_symbols(a.nm, a.runtime)

    where = {}
    for sub in subs:
        for name in defined[sub]:
            where.setdefault(name, []).append(sub)

    problems = []  # (sub, symbol, text after the symbol)
    for sub in subs:
        allowed = set(deps[sub]) | {sub}
        for name in sorted(needed[sub]):
            owners = where.get(name, [])
            if owners:
                if not allowed.intersection(owners):
                    names = ", ".join(owners)
                    libs = ", ".join(f"libtvx_{o}.a" for o in owners)
                    problems.append((sub, name, f"is defined in {libs}, but {names} "
                                     f"{'is' if len(owners) == 1 else 'are'} not in the dependency list of {sub}"))
            elif name not in runtime and not LINKER_PROVIDED.match(name):
                problems.append((sub, name, "is defined by no subsystem library and not by the runtime"))

    if problems:
        plain = demangle(sorted({p[1] for p in problems}))
        print(f"link layers: {len(problems)} violation(s)", file=sys.stderr)
        for sub, name, why in problems:
            shown = plain.get(name, name)
            shown = shown if shown == name else f"{shown} [{name}]"
            print(f"  libtvx_{sub}.a: {shown} {why}", file=sys.stderr)
        return 1
    print(f"link layers: every undefined symbol of {len(subs)} libraries resolves within its dependency list")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
