#!/usr/bin/env python3
"""Runs the layering check on small source trees: each case writes one file
beside a few harmless ones and says whether the check must pass or fail, and
which text its complaint must hold."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")

# Files every tree holds; on their own they pass.
BASE = {
    "util/hash.hpp": "#pragma once\n#include <string>\n",
    "core/candidate.hpp": '#pragma once\n#include "util/hash.hpp"\n',
    "cli/target/paths.hpp": '#pragma once\n#include "core/candidate.hpp"\n',
    "cli/run/run_loop.cpp": '#include <boost/asio/awaitable.hpp>\n#include "cli/target/paths.hpp"\n',
    "main.cpp": '#include "cli/entry/entry.hpp"\n',
}

# (name, file, text, passes, complaint)
CASES = [
    ("the base tree passes", None, None, True, ""),
    ("a program folder includes one below it", "cli/workspace/copy.cpp",
     '#include "cli/target/paths.hpp"\n#include "cli/workspace/copy.hpp"\n', True, ""),
    ("a nested folder counts as its sub-folder", "cli/workspace/roots/claim.cpp",
     '#include "cli/workspace/copy.hpp"\n#include "cli/target/paths.hpp"\n', True, ""),
    ("a program folder includes one above it", "cli/target/verify.hpp",
     '#pragma once\n#include "cli/workspace/manifest.hpp"\n', False,
     "cli/target/verify.hpp:2: cli/target includes cli/workspace, which is not below it"),
    ("two folders of one rank", "cli/process/outcome.cpp", '#include "cli/report/stream.hpp"\n', False,
     "cli/process includes cli/report, which is not below it"),
    ("an include of an unknown program folder", "cli/plan/pipeline.cpp", '#include "cli/nowhere/x.hpp"\n', False,
     "cli/plan includes cli/nowhere, which is not a program sub-folder"),
    ("an unknown program folder", "cli/extra/x.cpp", "int x;\n", False, "cli/extra: folder is not a program sub-folder"),
    ("a layer includes one above it", "core/status.cpp", '#include "cli/run/run_loop.hpp"\n', False,
     "core/status.cpp:1: core includes cli"),
    ("a program library links one below it", "cli/workspace/CMakeLists.txt",
     "zorbek_cli_area(workspace DEPS log target)\n", True, ""),
    ("a program library links one above it", "cli/target/CMakeLists.txt",
     "zorbek_cli_area(target DEPS log\n  workspace)\n", False,
     "cli/target/CMakeLists.txt: cli/target links cli/workspace, which is not below it"),
    ("a program library named after another folder", "cli/plan/CMakeLists.txt", "zorbek_cli_area(run)\n", False,
     "cli/plan declares the library of cli/run"),
    ("Asio outside its folders", "cli/session/store.cpp", "#include <boost/asio/post.hpp>\n", False,
     "cli/session/store.cpp:1: Asio included outside"),
    ("standard and library headers in angle brackets", "cli/target/walk.cpp",
     "#include <vector>\n#include <fmt/format.h>\n#include <sys/stat.h>\n", True, ""),
    ("a program header in angle brackets", "cli/target/walk.cpp", "#include <vector>\n#include <cli/run/run_loop.hpp>\n",
     False, "cli/target/walk.cpp:2: cli header included in angle brackets"),
    ("a lower layer's header in angle brackets", "core/status.cpp", "#include <util/hash.hpp>\n", False,
     "core/status.cpp:1: util header included in angle brackets"),
    ("an include that climbs out of its folder", "cli/workspace/copy.cpp", '#include "../run/run_loop.hpp"\n', False,
     'cli/workspace/copy.cpp:1: include climbs with ".."'),
    ("an include that climbs inside its path", "cli/workspace/copy.cpp",
     '#include "cli/target/../run/run_loop.hpp"\n', False, 'cli/workspace/copy.cpp:1: include climbs with ".."'),
    ("a header directly in the program layer", "cli/helpers.hpp", "#pragma once\n", False,
     "cli/helpers.hpp: file of the program layer in no program sub-folder"),
    ("a source file directly in the program layer", "cli/helpers.cpp", "int helper;\n", False,
     "cli/helpers.cpp: file of the program layer in no program sub-folder"),
    ("a platform area includes one below it", "platform/watch/tracker.cpp",
     '#include "platform/fd/unique_fd.hpp"\n#include "platform/watch/tracker.hpp"\n', True, ""),
    ("platform areas of one rank", "platform/watch/tracker.cpp", '#include "platform/walk/walker.hpp"\n', False,
     "platform/watch/tracker.cpp:1: platform/watch includes platform/walk, which is not below it"),
    ("a platform area includes one above it", "platform/fd/sys.cpp", '#include "platform/job/job.hpp"\n', False,
     "platform/fd includes platform/job, which is not below it"),
    ("an unknown platform area", "platform/extra/x.cpp", "int x;\n", False,
     "platform/extra: folder is not a platform area"),
    ("the program layer's build list may sit at its top", "cli/CMakeLists.txt", "add_library(zorbek_cli INTERFACE)\n",
     True, ""),
]


def run_case(file, text):
    with tempfile.TemporaryDirectory() as root:
        files = dict(BASE)
        if file is not None:
            files[file] = text
        for rel, body in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(body)
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True, check=False)


def main():
    failures = []
    for name, file, text, passes, complaint in CASES:
        result = run_case(file, text)
        if (result.returncode == 0) != passes or complaint not in result.stdout:
            failures.append(f"{name}: exit {result.returncode}, output:\n{result.stdout}{result.stderr}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
