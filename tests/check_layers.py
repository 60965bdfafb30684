#!/usr/bin/env python3
"""Fails when a source file includes a header of a layer above its own, when a
program sub-folder includes one that is not below it or its library links one
that is not below it, or when Asio is included outside the few program folders
that drive the runtime. Includes that would slip past those rules are refused
too: one of our headers named in angle brackets, a path that climbs with
"..", and a source file of the program layer that sits in no sub-folder."""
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
# The program's sub-folders from the bottom up. A sub-folder may include only
# those of a lower rank; folders of one rank do not include each other.
CLI_ORDER = (
    # The command-line table, the structured log, the SQLite wrapper and the
    # waiting primitives need nothing of the program.
    ("args", "log", "sqlite", "wait"),
    # The entry, the runtime, interrupts and teardown.
    ("entry",),
    # Which files a run or a plan is about: paths, discovery, Git changes,
    # fingerprint inputs; pure rules and reads of the project.
    ("target",),
    # Owned copies of the project: the snapshot, its copy manifest and the
    # checks against it, worker roots, mutation, disk accounting.
    ("workspace",),
    # The plan's records, ranking, pipeline and verification; a saved plan is
    # checked against the project's inventory.
    ("plan",),
    # The analysis driver produces plan records (candidates, diagnostics)
    # through its tasks and its spool.
    ("analysis",),
    # Test processes and the report writers, each on the runtime only.
    ("process", "report"),
    # The run (effect executors, the loop, finalization) over everything
    # below; the report readers with the progress command beside it.
    ("run", "progress"),
    # The session database implements the run's session seam, so it sits
    # above the run that defines the seam and knows nothing of the database.
    ("session",),
    # Review reads plans, reports and the session.
    ("review",),
    # The command bodies tie the whole program together.
    ("commands",),
)
CLI_RANK = {folder: rank for rank, folders in enumerate(CLI_ORDER) for folder in folders}
# The system layer's areas from the bottom up, by the same rule.
PLATFORM_ORDER = (
    # Descriptors, the system-call seam and the operations on handles.
    ("fd",),
    # Locks, the spawner, the walker and the change tracker, each on
    # descriptors alone.
    ("lock", "spawn", "walk", "watch"),
    # Containment of test processes places what the spawner holds.
    ("job",),
)
PLATFORM_RANK = {folder: rank for rank, folders in enumerate(PLATFORM_ORDER) for folder in folders}
# Asio's headers are costly to compile and tie code to the runtime: only the
# waiting primitives, the entry and runtime, the command bodies, the analysis
# tasks, the run loop, the process layer and report delivery may include them.
ASIO_FOLDERS = ("cli/entry", "cli/wait", "cli/commands", "cli/analysis", "cli/run", "cli/process", "cli/report")
ASIO_INCLUDE = re.compile(r'^\s*#\s*include\s*[<"]boost/asio')
LAYERS = set(ALLOWED)
# A program sub-folder's library and the sub-folders it links
# (src/cli/CMakeLists.txt): `zorbek_cli_area(NAME DEPS area...)`.
CLI_AREA = re.compile(r"zorbek_cli_area\(\s*([A-Za-z0-9_]+)((?:\s+[A-Za-z0-9_]+)*)\s*\)")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"/]+)/(?:([^"/]+)/)?')
# Our headers are included by their path from src/ in quotes; in angle
# brackets, or through "..", the layer a file reaches would go unseen.
ANGLE_INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>/]+)/')
CLIMBING_INCLUDE = re.compile(r'^\s*#\s*include\s*"(?:[^"]*/)?\.\./')
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h")


def asio_allowed(rel):
    rel = rel.replace(os.sep, "/")
    return any(rel == f or rel.startswith(f + "/") for f in ASIO_FOLDERS)


def area_problem(layer, folder, included):
    """Why a file of `layer`/`folder` may not include `layer`/`included`, or None."""
    ranks, kind = (CLI_RANK, "program sub-folder") if layer == "cli" else (PLATFORM_RANK, "platform area")
    if included is None or included == folder:
        return None
    if included not in ranks:
        return f"{layer}/{folder} includes {layer}/{included}, which is not a {kind}"
    if ranks[included] >= ranks[folder]:
        return f"{layer}/{folder} includes {layer}/{included}, which is not below it"
    return None


def cli_problem(folder, included):
    """Why a file of cli/`folder` may not include cli/`included`, or None."""
    return area_problem("cli", folder, included)


def check_area_links(path, shown, folder):
    """The problems of cli/`folder`'s library declaration: named after another
    folder, or linking a sub-folder that is not below it."""
    problems = []
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in CLI_AREA.finditer(text):
        name, words = m.group(1), m.group(2).split()
        if name != folder:
            problems.append(f"{shown}: cli/{folder} declares the library of cli/{name}")
        if words[:1] == ["DEPS"]:
            words = words[1:]
        for dep in words:
            why = cli_problem(folder, dep)
            if why:
                problems.append(f"{shown}: {why.replace(' includes ', ' links ')}")
    return problems


def check_file(path, shown, layer, folder, allowed, rel):
    problems = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            angle = ANGLE_INCLUDE.match(line)
            if angle and angle.group(1) in LAYERS:
                problems.append(f"{shown}:{number}: {angle.group(1)} header included in angle brackets")
            if CLIMBING_INCLUDE.match(line):
                problems.append(f"{shown}:{number}: include climbs with \"..\"")
            m = INCLUDE.match(line)
            if m and m.group(1) in LAYERS:
                if m.group(1) not in allowed:
                    problems.append(f"{shown}:{number}: {layer} includes {m.group(1)}")
                elif folder is not None and m.group(1) == layer and layer in ("cli", "platform"):
                    why = area_problem(layer, folder, m.group(2))
                    if why:
                        problems.append(f"{shown}:{number}: {why}")
            if ASIO_INCLUDE.match(line) and not asio_allowed(rel):
                problems.append(f"{shown}:{number}: Asio included outside " + ", ".join(ASIO_FOLDERS))
    return problems


def main():
    src = sys.argv[1]
    problems = []
    for dirpath, _, files in os.walk(src):
        rel = os.path.relpath(dirpath, src)
        parts = rel.split(os.sep)
        layer = parts[0]
        folder = None
        if layer not in LAYERS:
            if rel != ".":
                print(f"{rel}: folder is not a layer")
                return 1
            allowed = {"cli"}
            layer = "main"
        else:
            allowed = ALLOWED[layer] | {layer}
            if layer == "cli" and len(parts) > 1:
                folder = parts[1]
                if folder not in CLI_RANK:
                    print(f"{rel}: folder is not a program sub-folder")
                    return 1
            if layer == "platform" and len(parts) > 1:
                folder = parts[1]
                if folder not in PLATFORM_RANK:
                    print(f"{rel}: folder is not a platform area")
                    return 1
        for name in files:
            if name == "CMakeLists.txt" and folder is not None and layer == "cli":
                path = os.path.join(dirpath, name)
                problems += check_area_links(path, os.path.relpath(path, src), folder)
            if not name.endswith(SOURCE_SUFFIXES):
                continue
            if rel == "cli":
                problems.append(f"cli/{name}: file of the program layer in no program sub-folder")
            path = os.path.join(dirpath, name)
            problems += check_file(path, os.path.relpath(path, src), layer, folder, allowed, rel)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
