#!/usr/bin/env python3
"""Dumps CPython's view of every standard-library file for the differential
test: whether `ast.parse` accepts it, the kinds and byte ranges of its nodes
and (for files without f-strings) of its tokens.

Usage: cpython_view.py [--every N] OUTPUT [FILE_OR_DIR...]
       (default: the standard library; with --every N, the first file of
       every N in sorted walk order)

Output lines:
  F <path>            a file follows
  R                   CPython rejects it
  N <kind> <start> <end>
  T <kind> <start> <end>
  S <reason>          the file was skipped (not UTF-8, ...)
"""

import ast
import io
import keyword
import os
import re
import sys
import sysconfig
import tokenize
from multiprocessing import Pool

LINE_BREAK = re.compile(rb"\r\n|\r|\n")

RENAMED = {
    "AsyncFunctionDef": "FunctionDef",
    "AsyncFor": "For",
    "AsyncWith": "With",
    "TryStar": "Try",
    "arg": "Parameter",
    "keyword": "Keyword",
    "alias": "Alias",
    "ExceptHandler": "ExceptHandler",
}


def line_starts(data):
    return [0] + [m.end() for m in LINE_BREAK.finditer(data)]


def node_lines(tree, data, starts, bom):
    """The node lines, and whether the tree holds an f-string."""
    out = []
    has_fstring = False

    def off(line, col):
        return starts[line - 1] + col + (bom if line == 1 else 0)

    def emit(kind, node, start=None):
        s = off(node.lineno, node.col_offset) if start is None else start
        e = off(node.end_lineno, node.end_col_offset)
        out.append(f"N {kind} {s} {e}")

    stack = [(tree, None)]
    while stack:
        node, parent = stack.pop()
        name = type(node).__name__
        if name == "JoinedStr":
            has_fstring = True
            emit("JoinedStr", node)
            # 3.11 gives the literal pieces bogus ranges; only the
            # interpolated expressions are compared.
            for v in node.values:
                if isinstance(v, ast.FormattedValue):
                    stack.append((v.value, v))
                    if v.format_spec is not None:
                        for w in v.format_spec.values:
                            if isinstance(w, ast.FormattedValue):
                                stack.append((w, None))
            continue
        if name == "FormattedValue":
            stack.append((node.value, node))
            if node.format_spec is not None:
                for w in node.format_spec.values:
                    if isinstance(w, ast.FormattedValue):
                        stack.append((w, None))
            continue
        # 3.11 parses a replacement field as if parenthesized, so a bare
        # tuple there gets one byte more on each side.
        skip = name == "Tuple" and isinstance(parent, ast.FormattedValue)
        if hasattr(node, "lineno") and not isinstance(node, ast.mod) and not skip:
            kind = RENAMED.get(name, name)
            start = None
            is_elif = (
                name == "If"
                and parent is not None
                and isinstance(parent, ast.If)
                and parent.orelse == [node]
                and data[off(node.lineno, node.col_offset):].startswith(b"elif")
            )
            if kind in ("FunctionDef", "ClassDef") and node.decorator_list:
                d = node.decorator_list[0]
                p = off(d.lineno, d.col_offset) - 1
                while p > 0 and data[p] != 0x40:  # '@'
                    p -= 1
                start = p
            if not is_elif:
                emit(kind, node, start)
        for child in ast.iter_child_nodes(node):
            stack.append((child, node))
    return out, has_fstring


TOKEN_KIND = {
    tokenize.NAME: "NAME",
    tokenize.NUMBER: "NUMBER",
    tokenize.STRING: "STRING",
    tokenize.OP: "OP",
    tokenize.NEWLINE: "NEWLINE",
    tokenize.NL: "NL",
    tokenize.COMMENT: "COMMENT",
    tokenize.INDENT: "INDENT",
    tokenize.DEDENT: "DEDENT",
}


def token_lines(text, data, starts, bom):
    lines = text.splitlines(keepends=True)
    out = []

    def off(row, col):
        if row - 1 >= len(lines):
            return len(data)
        prefix = lines[row - 1][:col]
        return starts[row - 1] + len(prefix.encode("utf-8")) + (bom if row == 1 else 0)

    for tok in tokenize.generate_tokens(io.StringIO(text).readline):
        if tok.type in (tokenize.ENDMARKER,):
            continue
        if tok.type == tokenize.ERRORTOKEN:
            return None
        kind = TOKEN_KIND.get(tok.type)
        if kind is None:
            return None
        s = off(*tok.start)
        e = off(*tok.end)
        out.append(f"T {kind} {s} {e}")
    return out


def view(path):
    out = [f"F {path}"]
    with open(path, "rb") as f:
        data = f.read()
    bom = 3 if data.startswith(b"\xef\xbb\xbf") else 0
    try:
        text = data[bom:].decode("utf-8")
    except UnicodeDecodeError:
        out.append("S not utf-8")
        return out
    first_lines = text.split("\n", 2)[:2]
    if any(l.startswith("#") and "coding" in l and "utf" not in l.lower() for l in first_lines):
        out.append("S coding declaration")
        return out
    try:
        tree = ast.parse(text)
    except (SyntaxError, ValueError):
        out.append("R")
        return out
    starts = line_starts(data)
    nodes, has_fstring = node_lines(tree, data, starts, bom)
    out += nodes
    if not has_fstring:
        try:
            toks = token_lines(text, data, starts, bom)
        except (tokenize.TokenError, SyntaxError, IndentationError):
            toks = None
        if toks is not None:
            out.append("K")
            out += toks
    return out


def files(args):
    roots = args or [sysconfig.get_paths()["stdlib"]]
    found = []
    for root in roots:
        if os.path.isfile(root):
            found.append(root)
            continue
        for d, dirs, names in os.walk(root):
            dirs[:] = sorted(x for x in dirs if x not in ("site-packages", "__pycache__") or root.endswith(x))
            found += [os.path.join(d, n) for n in sorted(names) if n.endswith(".py")]
    return found


def main():
    args = sys.argv[1:]
    every = 1
    if args[:1] == ["--every"]:
        every = int(args[1])
        args = args[2:]
    output = args[0]
    paths = files(args[1:])[::every]
    with Pool(min(4, os.cpu_count() or 1)) as pool:
        results = pool.map(view, paths, chunksize=16)
    with open(output, "w", encoding="utf-8") as f:
        for r in results:
            f.write("\n".join(r))
            f.write("\n")


if __name__ == "__main__":
    main()
