#!/usr/bin/env python3
"""Checks that every function of the module has a caller outside the tests.

Reads the built production code: the subsystem libraries of the module
(libtvx_*.a), the stand-in host's library and the command's objects. The
tests' objects are never read, so a function that only a test calls has no
reference here.

A function counts as called when a relocation of some production object
names it: a call, the taking of its address (a function-vector slot, a
table of hooks, a vtable) or a data initialiser. The module is built as
position-independent code and its functions have default visibility, so the
compiler cannot bind a call to a function of the same unit locally: that
call, too, goes through a relocation against the function's symbol, which is
what lets this check see references within one object. References from the
debug information and the unwind tables are not uses; a function's
references to itself (recursion) are not either. Constructors and
destructors that the compiler emits as aliases of one body count together.

The check is transitive: a function whose only callers are functions that
nothing calls is itself listed, so a helper left behind by a removed
function shows at once.

Functions that only a caller outside the build reaches (the exports the host
looks up by name, the embedded interface offered to other modules) are
allowed by the list given with --allow: one line per function, its
demangled signature, " | ", and the reason. An entry that names no function
of the build, or a function that is called after all, is an error too, so
the list stays honest.

Inline functions and templates that no production code instantiates are not
emitted into any production object; they are outside what this check sees.

Usage:
  check_callers.py --allow <list> --module <archive>... [<archive or object>...]
Exits 1 with the functions that have no caller (or stale allow-list
entries), 0 otherwise.
"""
import argparse
import bisect
import re
import struct
import subprocess
import sys

# Relocation sections whose references are not uses of a function.
NOT_USES = re.compile(r"^\.rela?\.(debug_|eh_frame|gnu_debug)")

SHT_SYMTAB, SHT_RELA, SHT_REL = 2, 4, 9
STT_FUNC, STT_GNU_IFUNC = 2, 10
STB_NAMES = {0: "LOCAL", 1: "GLOBAL", 2: "WEAK", 10: "UNIQUE"}
SHN_LORESERVE = 0xff00


class Obj:
    def __init__(self, name):
        self.name = name
        self.sections = {}   # index -> name
        self.funcs = []      # (section index, value, size, name, bind)
        self.relocs = []     # (section index, offset, target symbol name)


def cstr(data, off):
    return data[off:data.index(b"\0", off)].decode("utf-8", "replace")


def read_elf(name, data):
    """Sections, function symbols and relocations of one ELF64
    little-endian relocatable object."""
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise SystemExit(f"check_callers: {name} is not a 64-bit little-endian ELF object")
    o = Obj(name)
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    shdrs = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    shstr = shdrs[shstrndx][4]
    for i, h in enumerate(shdrs):
        o.sections[i] = cstr(data, shstr + h[0])
    symtab = next((i for i, h in enumerate(shdrs) if h[1] == SHT_SYMTAB), None)
    if symtab is None:
        return o
    sh = shdrs[symtab]
    strtab = shdrs[sh[6]][4]
    names = []
    for i, (st_name, st_info, st_other, st_shndx, st_value, st_size) in enumerate(
            struct.iter_unpack("<IBBHQQ", data[sh[4]:sh[4] + sh[5]])):
        nm = cstr(data, strtab + st_name) if st_name else ""
        names.append(nm)
        # An indirect function shares its address with its resolver, so a
        # call through it keeps the resolver.
        if st_info & 0xF in (STT_FUNC, STT_GNU_IFUNC) and 0 < st_shndx < SHN_LORESERVE:
            o.funcs.append((st_shndx, st_value, st_size, nm, STB_NAMES.get(st_info >> 4, "OTHER")))
    for i, h in enumerate(shdrs):
        if h[1] not in (SHT_RELA, SHT_REL) or h[6] != symtab:
            continue
        relname = o.sections[i]
        if NOT_USES.match(relname):
            continue
        fmt = "<QQq" if h[1] == SHT_RELA else "<QQ"
        for ent in struct.iter_unpack(fmt, data[h[4]:h[4] + h[5]]):
            sym = ent[1] >> 32
            if sym and names[sym]:
                o.relocs.append((h[7], ent[0], names[sym]))
    return o


def read_objects(path):
    """The objects of one archive or object file."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"!<arch>\n"):
        return [read_elf(path, data)]
    objs = []
    longnames = b""
    pos = 8
    while pos + 60 <= len(data):
        hdr = data[pos:pos + 60]
        ident = hdr[:16].decode().strip()
        size = int(hdr[48:58].decode().strip())
        body = data[pos + 60:pos + 60 + size]
        pos += 60 + size + (size & 1)
        if ident == "//":
            longnames = body
        elif ident in ("/", "/SYM64/"):
            continue
        else:
            if ident.startswith("/") and ident[1:].isdigit():
                off = int(ident[1:])
                member = longnames[off:longnames.index(b"/\n", off)].decode()
            else:
                member = ident.rstrip("/")
            objs.append(read_elf(f"{path}({member})", body))
    return objs


def demangle(names):
    if not names:
        return {}
    r = subprocess.run(["c++filt"], input="\n".join(names), capture_output=True, text=True)
    out = r.stdout.splitlines() if r.returncode == 0 else []
    if len(out) != len(names):
        return {n: n for n in names}
    return dict(zip(names, out))


def read_allow(path):
    allow = {}
    with open(path, encoding="utf-8") as f:
        for no, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.lstrip().startswith("#"):
                continue
            if " | " not in line:
                raise SystemExit(f"check_callers: {path}:{no}: no ' | ' between the function and its reason")
            sig, reason = line.split(" | ", 1)
            if not reason.strip():
                raise SystemExit(f"check_callers: {path}:{no}: {sig.strip()} has no reason")
            allow[sig.strip()] = reason.strip()
    return allow


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--allow", required=True)
    ap.add_argument("--pending", help="functions known to have no production caller, still to be "
                    "removed: reported, not failed; an entry that is gone or called fails")
    ap.add_argument("--module", action="append", default=[],
                    help="an archive of the module: its functions are checked")
    ap.add_argument("inputs", nargs="*",
                    help="other production archives and objects: read for their references")
    args = ap.parse_args()

    module_objs, other_objs = [], []
    for p in args.module:
        module_objs += read_objects(p)
    for p in args.inputs:
        other_objs += read_objects(p)
    if not module_objs:
        raise SystemExit("check_callers: no module archive given")

    # Every function definition: the names an alias group (one body) has.
    # caller[(obj, section, offset)] is resolved to the group containing it.
    groups = {}          # group id -> set of names
    group_of = {}        # name -> set of group ids (weak copies: several)
    module_names = set()
    local_groups = set()
    all_objs = [(o, True) for o in module_objs] + [(o, False) for o in other_objs]
    for oi, (o, is_module) in enumerate(all_objs):
        for sec, value, size, name, bind in o.funcs:
            gid = (oi, sec, value)
            groups.setdefault(gid, set()).add(name)
            if bind == "LOCAL" or not is_module:
                # A unit's own functions (the static initialisers that
                # .init_array runs, helpers called without a relocation,
                # through the section): who calls them is not seen. And the
                # host's and the command's functions are not checked. Both
                # always count as live callers.
                local_groups.add(gid)
            group_of.setdefault(name, set()).add(gid)
            if is_module and bind in ("GLOBAL", "WEAK"):
                module_names.add(name)

    # References: target name -> set of calling groups (None: from data or
    # from code outside any function symbol, which always counts).
    refs = {}
    for oi, (o, _) in enumerate(all_objs):
        by_sec = {}
        for sec, value, size, name, bind in o.funcs:
            by_sec.setdefault(sec, []).append((value, size))
        starts = {}
        for sec in by_sec:
            by_sec[sec].sort()
            starts[sec] = [v for v, _ in by_sec[sec]]
        for sec, off, target in o.relocs:
            caller = None
            if sec in starts:
                i = bisect.bisect_right(starts[sec], off) - 1
                if i >= 0:
                    value, size = by_sec[sec][i]
                    if off < value + max(size, 1):
                        caller = (oi, sec, value)
            if caller is not None and target in groups[caller]:
                continue  # a function naming itself
            refs.setdefault(target, set()).add(caller)

    def names_called(dead_groups):
        called = set()
        for target, callers in refs.items():
            if any(c is None or c not in dead_groups for c in callers):
                called.add(target)
        return called

    allow = read_allow(args.allow)
    pending = read_allow(args.pending) if args.pending else {}
    both = set(allow) & set(pending)
    if both:
        raise SystemExit("check_callers: in both lists: " + ", ".join(sorted(both)))
    dem = demangle(sorted(module_names))
    allowed_names = {n for n in module_names if dem[n] in allow or n in allow}
    pending_names = {n for n in module_names if dem[n] in pending or n in pending}

    # Dead groups grow until nothing changes: a group is dead when none of
    # its names is called by a live group or from data.
    dead = set()
    while True:
        called = names_called(dead)
        new_dead = set()
        for gid, names in groups.items():
            if gid in dead or gid in local_groups:
                continue
            live = any(n in called or n in allowed_names for n in names)
            if not live:
                new_dead.add(gid)
        if not new_dead:
            break
        dead |= new_dead

    unused_all = sorted(n for n in module_names
                        if n not in allowed_names and all(g in dead for g in group_of[n]))
    unused = [n for n in unused_all if n not in pending_names]
    problems = []
    for n in unused:
        where = sorted({all_objs[g[0]][0].name.rsplit("/", 1)[-1] for g in group_of[n]})
        problems.append(f"no caller outside the tests: {dem[n]}  [{', '.join(where)}]")
    called_live = names_called(dead)
    known = {dem[n] for n in module_names} | module_names
    for sig in sorted(allow):
        if sig not in known:
            problems.append(f"allowed but not a function of the module: {sig}")
        else:
            mangled = [n for n in module_names if dem[n] == sig or n == sig]
            if any(n in called_live for n in mangled):
                problems.append(f"allowed but called by the module after all: {sig}")
    unused_set = set(unused_all)
    for sig in sorted(pending):
        mangled = [n for n in module_names if dem[n] == sig or n == sig]
        if not mangled:
            problems.append(f"still to remove, but gone already (drop it from the list): {sig}")
        elif not any(n in unused_set for n in mangled):
            problems.append(f"still to remove, but called by the module (drop it from the list): {sig}")
    if pending:
        print(f"check_callers: {len(pending)} function(s) still to remove, listed in {args.pending}")
    if problems:
        print("\n".join(problems))
        print(f"check_callers: {len(unused)} function(s) without a production caller, "
              f"{len(problems) - len(unused)} stale list entr(y/ies)")
        return 1
    print(f"check_callers: {len(module_names)} functions of the module, "
          f"{len(allowed_names)} allowed without a caller, the rest called")
    return 0


if __name__ == "__main__":
    sys.exit(main())
