#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own, or
includes Asio outside the few program folders that drive the runtime."""
import os
import re
import sys

# What each layer may include besides itself and the standard/third-party headers.
ALLOWED = {
    "util": set(),
    "json": {"util"},
    "python": {"util"},
    "core": {"util", "json"},
    "discovery": {"util", "json", "python", "core"},
    "platform": {"util"},
    "cli": {"util", "json", "python", "core", "discovery", "platform"},
}
# Asio's headers are costly to compile and tie code to the runtime: only the
# entry and runtime, the command bodies, the run loop and the process layer
# may include them.
ASIO_FOLDERS = ("cli/main", "cli/commands", "cli/analysis", "cli/run", "cli/process", "cli/report", "cli/session", "cli/review")
ASIO_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]boost/asio')
LAYERS = set(ALLOWED)
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/')


def asio_allowed(rel):
    rel = rel.replace(os.sep, "/")
    return any(rel == f or rel.startswith(f + "/") for f in ASIO_FOLDERS)


def main():
    src = sys.argv[1]
    problems = []
    for dirpath, _, files in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        layer = rel.split(os.sep)[0]
        if layer not in LAYERS:
            if rel != ".":
                print(f"{rel}: folder is not a layer")
                return 1
            allowed = {"cli"}
            layer = "main"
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
                    if ASIO_INCLUDE.match(line) and not asio_allowed(rel):
                        problems.append(f"{os.path.relpath(path, src)}:{number}: Asio included outside "
                                        + ", ".join(ASIO_FOLDERS))
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
