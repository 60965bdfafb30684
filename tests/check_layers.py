#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own."""
import os
import re
import sys

# What each layer may include besides itself and the standard/third-party headers.
ALLOWED = {
    "util": set(),
    "json": {"util"},
    "python": {"util"},
    "core": {"util", "json"},
    "platform": {"util"},
    "cli": {"util", "json", "python", "core", "platform"},
}
LAYERS = set(ALLOWED)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')


def main():
    src = sys.argv[1]
    problems = []
    for dirpath, _, files in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        layer = rel.split(os.sep)[0]
        if layer not in LAYERS:
            if rel == ".":
                allowed = {"cli"}
                layer = "main"
            else:
                continue
        else:
            allowed = ALLOWED[layer] | {layer}
        for name in files:
            if not name.endswith((".hpp", ".cpp", ".h")):
                continue
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for number, line in enumerate(f, 1):
                    m = INCLUDE.match(line)
                    if m and m.group(1) in LAYERS and m.group(1) not in allowed:
                        problems.append(f"{os.path.relpath(path, src)}:{number}: {layer} includes {m.group(1)}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
