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

The check is by reach: a function is called when the host, the command,
data (a table, a vtable, a static initialiser) or an allowed function
reaches it through functions that are themselves called. So a helper left
behind by a removed function shows at once, and so do functions that only
call each other. File-local functions (static, anonymous namespace, the
compiler's clones and cold parts) count in the chain like the others: one
that nothing live reaches calls nothing, though it is not reported itself
(it goes with its callers, or is a copy the compiler left). Calls the
assembler resolved within a section, without a relocation (a call of a
file-local function from the same section), are read from the disassembly
(objdump, given with --objdump).

Functions that only a caller outside the build reaches (the exports the host
looks up by name, the embedded interface offered to other modules) are
allowed by the list given with --allow: one line per function, its
demangled signature, " | ", and the reason. An entry that names no function
of the build, or a function that is called after all, is an error too, so
the list stays honest.

Inline functions and templates that no production code instantiates are not
emitted into any production object; they are outside what this check sees.

The list given with --pending, of functions still to remove, is empty and
stays so: any entry in it fails.

Usage:
  check_callers.py --allow <list> [--pending <list>] [--objdump <objdump>]
                   --module <archive>... [<archive or object>...]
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
STT_FUNC, STT_SECTION, STT_GNU_IFUNC = 2, 3, 10
STB_NAMES = {0: "LOCAL", 1: "GLOBAL", 2: "WEAK", 10: "UNIQUE"}
SHN_LORESERVE = 0xff00
# Relocations whose addend counts from the end of a 4-byte field that ends
# the instruction (a call, a jump, a RIP-relative load of an address): the
# place named is the addend plus 4. R_X86_64_PC32, PLT32, GOTPCREL,
# GOTPCRELX, REX_GOTPCRELX.
PC_RELATIVE = {2, 4, 9, 41, 42}


class Obj:
    def __init__(self, name):
        self.name = name
        self.sections = {}   # index -> name
        self.funcs = []      # (section index, value, size, name, bind)
        # (section index, offset, target) where target is a symbol name, or
        # (section index, offset) for a place in this object: a section
        # symbol plus its addend, or a file-local function.
        self.relocs = []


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
    syms = []   # (name, kind, bind, section, value)
    for i, (st_name, st_info, st_other, st_shndx, st_value, st_size) in enumerate(
            struct.iter_unpack("<IBBHQQ", data[sh[4]:sh[4] + sh[5]])):
        nm = cstr(data, strtab + st_name) if st_name else ""
        kind, bind = st_info & 0xF, STB_NAMES.get(st_info >> 4, "OTHER")
        syms.append((nm, kind, bind, st_shndx, st_value))
        # An indirect function shares its address with its resolver, so a
        # call through it keeps the resolver.
        if kind in (STT_FUNC, STT_GNU_IFUNC) and 0 < st_shndx < SHN_LORESERVE:
            o.funcs.append((st_shndx, st_value, st_size, nm, bind))
    for i, h in enumerate(shdrs):
        if h[1] not in (SHT_RELA, SHT_REL) or h[6] != symtab:
            continue
        relname = o.sections[i]
        if NOT_USES.match(relname):
            continue
        fmt = "<QQq" if h[1] == SHT_RELA else "<QQ"
        for ent in struct.iter_unpack(fmt, data[h[4]:h[4] + h[5]]):
            sym, rtype = ent[1] >> 32, ent[1] & 0xFFFFFFFF
            if not sym:
                continue
            nm, kind, bind, shndx, value = syms[sym]
            if kind == STT_SECTION and 0 < shndx < SHN_LORESERVE:
                # The assembler names a place of this object by its section
                # and the addend: a file-local function, a jump table entry.
                addend = ent[2] if len(ent) > 2 else 0
                o.relocs.append((h[7], ent[0], (shndx, addend + (4 if rtype in PC_RELATIVE else 0))))
            elif bind == "LOCAL" and kind in (STT_FUNC, STT_GNU_IFUNC) and 0 < shndx < SHN_LORESERVE:
                o.relocs.append((h[7], ent[0], (shndx, value)))
            elif nm:
                o.relocs.append((h[7], ent[0], nm))
    return o


# An instruction of objdump's listing that names a place in its own section
# without a relocation: a call, a jump or a RIP-relative address.
INSN = re.compile(r"^\s*([0-9a-f]+):\t(.*)$")
PLACE = re.compile(r"(?:^|[\s#,])([0-9a-f]+) <[^>]*>")
SECTION = re.compile(r"^Disassembly of section (\S+):$")
MEMBER = re.compile(r"^(\S+):\s+file format ")


def add_direct_calls(path, objs, objdump):
    """Calls, jumps and address loads that the assembler resolved within one
    section, so that no relocation shows them (a call of a file-local
    function from the same section): read from the disassembly. Appended to
    the objects' relocations as places of their own object."""
    r = subprocess.run([objdump, "-dr", "-w", "--no-show-raw-insn", path],
                       capture_output=True, text=True)
    if r.returncode != 0:
        raise SystemExit(f"check_callers: {objdump} failed on {path}: {r.stderr.strip()}")
    sec_index = None
    oi = -1
    for line in r.stdout.splitlines():
        if MEMBER.match(line):
            oi += 1
            if oi >= len(objs):
                raise SystemExit(f"check_callers: {path}: more objects in the disassembly than read")
            by_name = {}
            for i, n in objs[oi].sections.items():
                by_name.setdefault(n, i)
            continue
        m = SECTION.match(line)
        if m:
            sec_index = by_name.get(m.group(1))
            continue
        m = INSN.match(line)
        if not m or sec_index is None or "R_X86_64" in m.group(2):
            continue
        for place in PLACE.finditer(m.group(2)):
            objs[oi].relocs.append((sec_index, int(m.group(1), 16), (sec_index, int(place.group(1), 16))))
    if oi + 1 != len(objs):
        raise SystemExit(f"check_callers: {path}: {len(objs)} objects read, {oi + 1} disassembled")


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
    ap.add_argument("--pending", help="the list of functions still to remove, which stays empty: "
                    "any entry fails")
    ap.add_argument("--objdump", default="objdump",
                    help="the disassembler that shows the calls resolved within a section")
    ap.add_argument("--module", action="append", default=[],
                    help="an archive of the module: its functions are checked")
    ap.add_argument("inputs", nargs="*",
                    help="other production archives and objects: read for their references")
    args = ap.parse_args()

    module_objs, other_objs = [], []
    for p in args.module:
        objs = read_objects(p)
        add_direct_calls(p, objs, args.objdump)
        module_objs += objs
    for p in args.inputs:
        objs = read_objects(p)
        add_direct_calls(p, objs, args.objdump)
        other_objs += objs
    if not module_objs:
        raise SystemExit("check_callers: no module archive given")

    # Every function definition: the names an alias group (one body) has.
    groups = {}          # group id (object, section, value) -> set of names
    group_of = {}        # external name -> set of group ids (weak copies: several)
    module_names = set()
    roots = set()        # groups live whoever calls them
    starts = {}          # (object, section) -> sorted function starts
    sizes = {}           # group id -> size
    all_objs = [(o, True) for o in module_objs] + [(o, False) for o in other_objs]
    for oi, (o, is_module) in enumerate(all_objs):
        for sec, value, size, name, bind in o.funcs:
            gid = (oi, sec, value)
            groups.setdefault(gid, set()).add(name)
            sizes[gid] = max(sizes.get(gid, 0), size)
            starts.setdefault((oi, sec), set()).add(value)
            if not is_module:
                # The host's and the command's functions are not checked and
                # always count as live callers.
                roots.add(gid)
            if bind == "LOCAL":
                # A unit's own function is named only through its object. It
                # is not reported itself (it goes with its callers, or is a
                # copy the compiler left), but it calls only while live.
                continue
            group_of.setdefault(name, set()).add(gid)
            if is_module:
                module_names.add(name)
    starts = {k: sorted(v) for k, v in starts.items()}

    def containing(oi, sec, off):
        """The function whose body holds an offset of a section, or None."""
        st = starts.get((oi, sec))
        if not st:
            return None
        i = bisect.bisect_right(st, off) - 1
        if i >= 0 and off < st[i] + max(sizes[(oi, sec, st[i])], 1):
            return (oi, sec, st[i])
        return None

    # References: calling group -> target groups. A reference from data or
    # from code outside any function symbol (None) makes its target a root.
    edges = {}
    for oi, (o, _) in enumerate(all_objs):
        for sec, off, target in o.relocs:
            caller = containing(oi, sec, off)
            if isinstance(target, tuple):
                # A place of this object. From code, any place of a function
                # is a use of it (a jump into the cold part the compiler split
                # off a function and back); from data, only its start (a
                # jump table's entries name places inside their function).
                tg = (oi, target[0], target[1])
                if caller is not None:
                    tg = containing(oi, target[0], target[1])
                targets = {tg} if tg in groups else set()
            else:
                targets = group_of.get(target, set())
            targets = {t for t in targets if t != caller}   # a function naming itself
            if not targets:
                continue
            if caller is None:
                roots |= targets
            else:
                edges.setdefault(caller, set()).update(targets)

    allow = read_allow(args.allow)
    dem = demangle(sorted(module_names))
    allowed_names = {n for n in module_names if dem[n] in allow or n in allow}

    def reach(start):
        """The groups that the given ones reach, themselves included."""
        seen = set(start)
        todo = list(start)
        while todo:
            for t in edges.get(todo.pop(), ()):
                if t not in seen:
                    seen.add(t)
                    todo.append(t)
        return seen

    # Live: what the host, the command, data or an allowed function reaches;
    # the rest (a file-local function too) is dead, however its dead callers
    # call each other.
    allowed_groups = {g for n in allowed_names for g in group_of[n]}
    live = reach(roots | allowed_groups)

    def dead(n):
        return all(g not in live for g in group_of[n])

    def where(gids):
        return ", ".join(sorted({all_objs[g[0]][0].name.rsplit("/", 1)[-1] for g in gids}))

    problems = []
    for n in sorted((n for n in module_names if n not in allowed_names and dead(n)), key=lambda n: dem[n]):
        problems.append(f"no caller outside the tests: {dem[n]}  [{where(group_of[n])}]")
    for sig in sorted(read_allow(args.pending) if args.pending else {}):
        problems.append(f"listed as still to remove: {sig} (a function only tests call goes, or moves "
                        "into the tests; the list stays empty)")
    known = {dem[n] for n in module_names} | module_names
    for sig in sorted(allow):
        if sig not in known:
            problems.append(f"allowed but not a function of the module: {sig}")
        else:
            mangled = [n for n in module_names if dem[n] == sig or n == sig]
            own = {g for n in mangled for g in group_of[n]}
            # Reached without it: from the host, the command, data or
            # another allowed function.
            if own & reach(roots | (allowed_groups - own)):
                problems.append(f"allowed but called by the module after all: {sig}")
    if problems:
        print("\n".join(problems))
        print(f"check_callers: {len(problems)} problem(s)")
        return 1
    print(f"check_callers: {len(module_names)} functions of the module, "
          f"{len(allowed_names)} allowed without a caller, the rest called")
    return 0


if __name__ == "__main__":
    sys.exit(main())
