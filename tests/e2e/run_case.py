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
                   the binary (same substitutions, and "{zorbek}" for the binary
                   itself, so a case can make a plan first); a failing one
                   fails the case.
                   For what a fixture folder cannot hold: a FIFO, a Git history,
                   a generated file
  stdout_manifest  true: stdout is one line holding a JSON object of kind "plan"
  stdout_target    "closed": the binary starts with its standard output closed;
                   "full": its standard output is /dev/full, so writes fail
                   with "No space left on device"
  tree_may_change  true: the binary may change the project folder (a case that
                   writes an output file there). Otherwise every file's bytes,
                   mode and kind must be the same after the run as before it
  stdout_json      an object of dotted paths ("summary.killed") to the values
                   that the JSON document on stdout must hold there
Whatever the case, no run root may be left in the managed workspace root under
TMPDIR after the binary has ended.
Expected texts may name "{version}" (VERSION) and the working paths above.
A project/ folder beside case.json is copied to a fresh temporary directory and
becomes the working directory. Exit code 77 means skipped. A case.json with an
unknown key or without "exit" is an error, not a pass.
"""
import hashlib
import json
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SKIP = 77
KEYS = {
    "exit", "args", "env", "stdout", "stderr", "stdout_contains", "stderr_contains",
    "stdout_lacks", "stderr_lacks", "stderr_json_lines", "requires", "stdout_target", "setup", "stdout_manifest",
    "tree_may_change", "stdout_json",
}
MANAGED_ROOT = "zorbek-workspaces-v1"
RUN_ROOT_PREFIXES = ("run-", ".staging-", ".deleting-")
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


def tree_state(root):
    """Every entry below root: kind, permission bits and content (a file's
    SHA-256, a link's target). FIFOs and other special files are never opened."""
    state = {}
    for top, dirs, files in os.walk(root, followlinks=False):
        for name in dirs + files:
            path = os.path.join(top, name)
            info = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISLNK(info.st_mode):
                state[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                state[rel] = ("dir", stat.S_IMODE(info.st_mode))
            elif stat.S_ISREG(info.st_mode):
                digest = hashlib.sha256()
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 16), b""):
                        digest.update(block)
                state[rel] = ("file", stat.S_IMODE(info.st_mode), digest.hexdigest())
            else:
                state[rel] = ("special", stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode))
    return state


def tree_differences(before, after):
    changes = []
    for rel in sorted(set(before) | set(after)):
        if rel not in after:
            changes.append(f"project entry removed: {rel}")
        elif rel not in before:
            changes.append(f"project entry added: {rel}")
        elif before[rel] != after[rel]:
            changes.append(f"project entry changed: {rel}: {before[rel]} -> {after[rel]}")
    return changes


def leftover_run_roots(tmp):
    managed = os.path.join(tmp, MANAGED_ROOT)
    if not os.path.isdir(managed):
        return []
    return sorted(name for name in os.listdir(managed) if name.startswith(RUN_ROOT_PREFIXES))


def json_path_differences(document, expected):
    differences = []
    for dotted, value in expected.items():
        node = document
        for key in dotted.split("."):
            if isinstance(node, dict) and key in node:
                node = node[key]
            elif isinstance(node, list) and key.isdigit() and int(key) < len(node):
                node = node[int(key)]
            else:
                node = KeyError
                break
        if node is KeyError:
            differences.append(f"stdout JSON has no {dotted!r}")
        elif node != value:
            differences.append(f"stdout JSON {dotted!r} is {node!r}, expected {value!r}")
    return differences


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
            command = substitute(line, dict(names, zorbek=os.path.abspath(binary)))
            done = subprocess.run(["bash", "-c", command], cwd=project, env=env,
                                  stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            if done.returncode != 0:
                print(f"setup {line!r} failed:\n" + done.stdout.decode() + done.stderr.decode())
                return 1
        before = tree_state(project)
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
        if not case.get("tree_may_change"):
            failures.extend(tree_differences(before, tree_state(project)))
        failures.extend(f"run root left behind: {name}" for name in leftover_run_roots(tmp))
        if "stdout_json" in case:
            try:
                failures.extend(json_path_differences(json.loads(out), case["stdout_json"]))
            except ValueError:
                failures.append("stdout is not one JSON document")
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
