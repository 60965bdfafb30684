#!/usr/bin/env python3
"""Runs one end-to-end case folder against the built zorbek binary.

Usage: run_case.py BINARY CASE_DIR VERSION
VERSION is the project version the build stamps into the binary.

case.json keys:
  exit             expected exit code (required)
  args             list of arguments after the program name; "{project}" and
                   "{tmp}" are replaced by the case's working paths
  env              extra environment variables (same substitutions)
  stdout, stderr   exact expected texts
  stdout_contains, stderr_contains   lists of texts that must appear
  stdout_lacks, stderr_lacks         lists of texts that must not appear
  stderr_json_lines  true: every non-empty stderr line parses as a JSON object
  requires         list of tools that must be on PATH, else the case is skipped
  setup            list of shell command lines run in the project folder before
                   the binary (same substitutions); a failing one fails the case.
                   For what a fixture folder cannot hold: a FIFO, a Git history,
                   a generated file
  stdout_manifest  true: stdout is one line holding a JSON object of kind "plan"
  stdout_target    "closed": the binary starts with its standard output closed;
                   "full": its standard output is /dev/full, so writes fail
                   with "No space left on device"
Expected texts may name "{version}" (VERSION) and the working paths above.
A project/ folder beside case.json is copied to a fresh temporary directory and
becomes the working directory. Exit code 77 means skipped. A case.json with an
unknown key or without "exit" is an error, not a pass.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
KEYS = {
    "exit", "args", "env", "stdout", "stderr", "stdout_contains", "stderr_contains",
    "stdout_lacks", "stderr_lacks", "stderr_json_lines", "requires", "stdout_target", "setup", "stdout_manifest",
}
STDOUT_TARGETS = {"closed", "full"}


def substitute(text, names):
    for key, value in names.items():
        text = text.replace("{" + key + "}", value)
    return text


def case_errors(case):
    errors = [f"unknown key {key!r}" for key in sorted(set(case) - KEYS)]
    if not isinstance(case.get("exit"), int):
        errors.append('"exit" must give the expected exit code')
    if case.get("stdout_target", "closed") not in STDOUT_TARGETS:
        errors.append(f'"stdout_target" must be one of {sorted(STDOUT_TARGETS)}')
    return errors


def run(binary, case, names, env):
    """Runs the case's command line; returns the exit code, stdout and stderr bytes."""
    target = case.get("stdout_target")
    project = names["project"]
    args = [binary] + [substitute(a, names) for a in case.get("args", [])]
    common = dict(cwd=project, env=env, stdin=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=240)
    if target == "full":
        with open("/dev/full", "wb") as full:
            proc = subprocess.run(args, stdout=full, **common)
        return proc.returncode, b"", proc.stderr
    preexec = (lambda: os.close(1)) if target == "closed" else None
    proc = subprocess.run(args, stdout=subprocess.PIPE, preexec_fn=preexec, **common)
    return proc.returncode, proc.stdout, proc.stderr


def main():
    if len(sys.argv) != 4:
        print("usage: run_case.py BINARY CASE_DIR VERSION")
        return 2
    binary, case_dir, version = sys.argv[1:]
    with open(os.path.join(case_dir, "case.json"), encoding="utf-8") as f:
        case = json.load(f)
    errors = case_errors(case)
    if errors:
        print("invalid case.json: " + "; ".join(errors))
        return 1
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
        names = {"project": project, "tmp": tmp, "version": version}
        env = dict(os.environ)
        env.pop("ZORBEK_LOG", None)
        env["TMPDIR"] = tmp
        for key, value in case.get("env", {}).items():
            env[key] = substitute(value, names)
        for line in case.get("setup", []):
            done = subprocess.run(["bash", "-c", substitute(line, names)], cwd=project, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            if done.returncode != 0:
                print(f"setup {line!r} failed:\n" + done.stdout.decode() + done.stderr.decode())
                return 1
        code, out_bytes, err_bytes = run(binary, case, names, env)
        out = out_bytes.decode("utf-8", "replace")
        err = err_bytes.decode("utf-8", "replace")
        failures = []
        if code != case["exit"]:
            failures.append(f"exit code {code}, expected {case['exit']}")
        for stream, text in (("stdout", out), ("stderr", err)):
            if stream in case:
                expected = substitute(case[stream], names)
                if text != expected:
                    failures.append(f"{stream} differs:\n--- expected\n{expected}\n--- actual\n{text}")
            for piece in case.get(stream + "_contains", []):
                if substitute(piece, names) not in text:
                    failures.append(f"{stream} lacks {piece!r}")
            for piece in case.get(stream + "_lacks", []):
                if substitute(piece, names) in text:
                    failures.append(f"{stream} unexpectedly has {piece!r}")
        if case.get("stdout_manifest"):
            lines = out.split("\n")
            try:
                if len(lines) != 2 or lines[1] != "" or json.loads(lines[0]).get("kind") != "plan":
                    raise ValueError
            except ValueError:
                failures.append("stdout is not one line holding a plan manifest")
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
