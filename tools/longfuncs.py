#!/usr/bin/env python3
"""Lists the longest function bodies of the C++ sources under the given folders.

A function is a brace block whose header (the text since the last ';', '{'
or '}' at the same depth) ends in a parameter list, optionally followed by
qualifiers, a trailing return type or a constructor's initializer list, and
which stands at file scope, inside a namespace or extern "C" block, or inside
a class body. Blocks inside a function (lambdas, local classes) count towards
that function and are not listed on their own. Comments, string and character
literals and preprocessor lines are blanked before the braces are counted, so
a brace inside them does not count.

The length of a function is the number of lines from the line of its name to
the line of its closing brace, both included.

Usage:
  tools/longfuncs.py [--min N] [--top N] [DIR_OR_FILE ...]
    --min N   list only functions of at least N lines (default 0)
    --top N   list only the N longest (default: all that pass --min)
  Folders are searched for *.cpp, *.cc and *.h files. Without arguments it
  reads tarvelix/, minihost/ and cli/ of the current folder. Prints one line a
  function, longest first: lines, file:line, name.
"""
import argparse
import os
import re
import sys

CONTROL = {"if", "for", "while", "switch", "catch", "return", "sizeof", "decltype",
           "alignof", "noexcept", "static_assert", "requires"}


def blank(text):
    """Returns text with comments, literals and preprocessor lines replaced by
    spaces (newlines are kept, so line numbers stay)."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == "#":
            # a preprocessor line, with its continuations
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
            continue
        if not c.isspace():
            at_line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        m = re.match(r'(?:u8|u|U|L)?R"([^(\s]*)\(', text[i:i + 40])
        if m and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            end = ")" + m.group(1) + '"'
            j = text.find(end, i + m.end())
            j = n if j < 0 else j + len(end)
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
            continue
        if c in "\"'":
            # a digit separator (1'000) is not a character literal
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            j = min(j + 1, n)
            out.append(c + " " * (j - i - 2) + c if j - i >= 2 else " " * (j - i))
            i = j
            continue
        out.append(c)
        i += 1
    return "".join(out)


def classify(header):
    """'container' for namespace, extern "C" and class bodies, 'function' for a
    function body, 'other' for anything else (initializers, enums, blocks)."""
    h = " ".join(header.split())
    if not h:
        return "other", None
    if re.search(r"(^|\s)namespace(\s+[\w:]+)?\s*$", h) or re.search(r'extern\s+"C"\s*$', h) \
            or re.search(r'extern\s+""\s*$', h):
        return "container", None
    if re.search(r"\b(class|struct|union)\b[^=()]*$", h) and not re.search(r"\benum\b", h):
        return "container", None
    if re.search(r"\benum\b", h) or h.endswith("=") or h.endswith(","):
        return "other", None
    # strip a constructor's initializer list: ") : a(b), c(d)"
    core = h
    m = re.search(r"\)\s*(?:const\s*)?(?:noexcept\s*)?:\s*[\w:]+\s*[({]", core)
    if m:
        core = core[:m.start() + 1]
    # strip qualifiers and a trailing return type after the parameter list
    core = re.sub(r"\)\s*(?:const|volatile|noexcept(?:\([^)]*\))?|override|final|&&|&|"
                  r"->\s*[\w:<>,\s*&]+|\s)*$", ")", core)
    if not core.endswith(")"):
        return "other", None
    # the name: the identifier before the parenthesis that opens the parameters
    depth = 0
    for k in range(len(core) - 1, -1, -1):
        if core[k] == ")":
            depth += 1
        elif core[k] == "(":
            depth -= 1
            if depth == 0:
                before = core[:k].rstrip()
                m = re.search(r"((?:[\w~]+(?:<[^<>]*>)?::)*(?:operator\s*\S+|~?\w+))$", before)
                if not m:
                    return "other", None
                name = m.group(1)
                last = name.split("::")[-1]
                if last in CONTROL or "=" in before[-2:]:
                    return "other", None
                return "function", name
    return "other", None


def functions(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = blank(f.read())
    result = []
    stack = []  # (kind, name, start line)
    header = []
    header_line = None
    line = 1
    init_list_brace = 0  # depth of braces in a constructor's initializer list
    for c in text:
        if c == "\n":
            line += 1
        in_function = any(k == "function" for k, _, _ in stack)
        if c == "{":
            if in_function:
                stack.append(("inner", None, line))
                continue
            h = "".join(header)
            # "Foo() : a{1}, b{2} {": the braces of member initializers
            if re.search(r"\)\s*(?:noexcept\s*)?:\s*(?:[\w:]+\s*(?:\([^()]*\)|\{[^{}]*\})\s*,\s*)*[\w:]+\s*$",
                         " ".join(h.split())):
                header.append(c)
                init_list_brace += 1
                continue
            kind, name = classify(h)
            stack.append((kind, name, header_line or line))
            header = []
            header_line = None
        elif c == "}":
            if init_list_brace:
                header.append(c)
                init_list_brace -= 1
                continue
            if stack:
                kind, name, start = stack.pop()
                if kind == "function":
                    result.append((line - start + 1, path, start, name))
            header = []
            header_line = None
        elif c == ";":
            if not in_function:
                header = []
                header_line = None
        elif not in_function:
            if header_line is None and not c.isspace():
                header_line = line
            header.append(c)
    return result


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--min", type=int, default=0)
    ap.add_argument("--top", type=int, default=0)
    ap.add_argument("paths", nargs="*")
    args = ap.parse_args()
    paths = args.paths or ["tarvelix", "minihost", "cli"]
    files = []
    for p in paths:
        if os.path.isfile(p):
            files.append(p)
            continue
        for root, dirs, names in os.walk(p):
            dirs.sort()
            for nm in sorted(names):
                if nm.endswith((".cpp", ".cc", ".h")):
                    files.append(os.path.join(root, nm))
    found = []
    for f in files:
        found.extend(functions(f))
    found = [r for r in found if r[0] >= args.min]
    found.sort(key=lambda r: (-r[0], r[1], r[2]))
    if args.top:
        found = found[:args.top]
    for lines, path, start, name in found:
        print(f"{lines:5d}  {path}:{start}  {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
