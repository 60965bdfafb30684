#!/usr/bin/env python3
"""Runs bench/parse and times CPython's ast.parse on the same files in the same
run, then prints both throughputs and their ratio.

Usage: compare_cpython.py PATH_TO_BENCH_PARSE [FILE|DIR]...
"""

import ast
import os
import re
import subprocess
import sys
import sysconfig
import time


def files(args):
    roots = args or [sysconfig.get_paths()["stdlib"]]
    out = []
    for root in roots:
        if os.path.isfile(root):
            out.append(root)
            continue
        for d, dirs, names in os.walk(root):
            dirs[:] = [x for x in dirs if x not in ("site-packages", "__pycache__")]
            out += [os.path.join(d, n) for n in names if n.endswith(".py")]
    return sorted(out)


def main():
    bench, args = sys.argv[1], sys.argv[2:]
    result = subprocess.run([bench, *args], check=True, capture_output=True, text=True)
    sys.stdout.write(result.stdout)
    ours = float(re.search(r"MB/s: ([0-9.]+)", result.stdout).group(1))
    sources = []
    for f in files(args):
        with open(f, "rb") as h:
            sources.append(h.read())
    total = sum(len(s) for s in sources)
    best = float("inf")
    for _ in range(2):
        start = time.perf_counter()
        for s in sources:
            try:
                ast.parse(s)
            except (SyntaxError, ValueError):
                pass
        best = min(best, time.perf_counter() - start)
    theirs = total / 1e6 / best
    print(f"CPython ast.parse MB/s: {theirs:.1f}")
    print(f"ratio: {ours / theirs:.1f}x")


if __name__ == "__main__":
    main()
