#!/usr/bin/env python3
"""Runs one end-to-end case folder against the built zorbek binary.

case.json keys:
  args             list of arguments after the program name; "{project}" and
                   "{tmp}" are replaced by the case's working paths
  env              extra environment variables (same substitutions)
  exit             expected exit code
  stdout, stderr   exact expected texts ("{version}" is the package version)
  stdout_contains, stderr_contains   lists of texts that must appear
  stdout_lacks, stderr_lacks         lists of texts that must not appear
  stderr_json_lines  true: every non-empty stderr line parses as a JSON object
  requires         list of tools that must be on PATH, else the case is skipped
  close_stdout     true: the binary starts with its standard output closed
A project/ folder beside case.json is copied to a fresh temporary directory and
becomes the working directory. Exit code 77 means skipped.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77


def substitute(text, names):
    for key, value in names.items():
        text = text.replace("{" + key + "}", value)
    return text


def main():
    binary, case_dir = sys.argv[1], sys.argv[2]
    with open(os.path.join(case_dir, "case.json"), encoding="utf-8") as f:
        case = json.load(f)
    for tool in case.get("requires", []):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return SKIP
    with tempfile.TemporaryDirectory(prefix="zorbek-e2e-") as tmp:
        project = os.path.join(tmp, "project")
        source_project = os.path.join(case_dir, "project")
        if os.path.isdir(source_project):
            shutil.copytree(source_project, project, symlinks=True)
        else:
            os.mkdir(project)
        names = {"project": project, "tmp": tmp}
        args = [substitute(a, names) for a in case.get("args", [])]
        env = dict(os.environ)
        env.pop("ZORBEK_LOG", None)
        env["TMPDIR"] = tmp
        for key, value in case.get("env", {}).items():
            env[key] = substitute(value, names)
        preexec = (lambda: os.close(1)) if case.get("close_stdout") else None
        proc = subprocess.run([binary] + args, cwd=project, env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=240,
                              preexec_fn=preexec)
        out = proc.stdout.decode("utf-8", "replace")
        err = proc.stderr.decode("utf-8", "replace")
        version = os.environ.get("ZORBEK_EXPECTED_VERSION", "")
        failures = []
        if "exit" in case and proc.returncode != case["exit"]:
            failures.append(f"exit code {proc.returncode}, expected {case['exit']}")
        for stream, text in (("stdout", out), ("stderr", err)):
            if stream in case:
                expected = substitute(case[stream], dict(names, version=version))
                if text != expected:
                    failures.append(f"{stream} differs:\n--- expected\n{expected}\n--- actual\n{text}")
            for piece in case.get(stream + "_contains", []):
                if substitute(piece, names) not in text:
                    failures.append(f"{stream} lacks {piece!r}")
            for piece in case.get(stream + "_lacks", []):
                if substitute(piece, names) in text:
                    failures.append(f"{stream} unexpectedly has {piece!r}")
        if case.get("stderr_json_lines"):
            for line in err.splitlines():
                if not line.strip():
                    continue
                try:
                    if not isinstance(json.loads(line), dict):
                        raise ValueError
                except ValueError:
                    failures.append(f"stderr line is not a JSON object: {line!r}")
        if failures:
            print("\n".join(failures))
            print("--- stdout\n" + out + "\n--- stderr\n" + err)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
