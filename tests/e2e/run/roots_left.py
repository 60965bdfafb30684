#!/usr/bin/env python3
"""Runs one case whose test leaves its copy so that the run cannot remove
it, against the built zorbek binary, on a project made at run time.

Usage: roots_left.py BINARY CASE

Cases:
  deep-tree        the baseline's test leaves a tree 5,000 directories deep
                   in its copy; the run is repeated in one workspace parent,
                   so that each run's janitor meets the roots the earlier ones
                   left: every run gives exit 2 and its whole report
  immutable-copy   each mutant's test takes every permission from its copy
                   and makes it immutable (chattr -R +i; skipped where that
                   fails): exit 2, every planned mutant in the report
  immutable-file   the first mutant's test leaves one immutable file in its
                   copy (skipped where that fails): its reset fails and the
                   copies cannot be removed; exit 2, and the one failure line
                   names the failed reset and the failed removal, nothing
                   refused or deferred; the root left carries its
                   cleanup-ready marker

Whatever the case, each run's report is whole (a run_finished whose counts
add up to the mutants it lists, and to the plan), and its cleanup records
tell the truth: a root whose cleanup is deferred or failed is named by its
record's remaining_root, and a root so named is still on disk when the run
has ended; a clean record names none.
"""
import json
import os
import subprocess
import sys
import tempfile

SKIP = 77
RUN_SECONDS = 240  # only bounds a broken run
DEEP_TREE_RUNS = 8
STATUSES = ("killed", "survived", "timeout", "out_of_memory", "process_limit", "error", "not_run")

SOURCE = '''def add(a, b):
    return a + b


def is_positive(n):
    return n > 0
'''

DEEP_TREE_TEST = '''import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
import calc  # noqa: E402

# Descriptor-relative, so no path grows with the depth.
here = os.open(".", os.O_RDONLY)
os.makedirs("deep", exist_ok=True)
current = os.open("deep", os.O_RDONLY, dir_fd=here)
for _ in range(5000):
    try:
        os.mkdir("d", dir_fd=current)
    except FileExistsError:
        pass
    deeper = os.open("d", os.O_RDONLY, dir_fd=current)
    os.close(current)
    current = deeper
os.close(current)
ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
sys.exit(0 if ok else 1)
'''

IMMUTABLE_TEST = '''import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
import calc  # noqa: E402

ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
if os.environ.get("ZORBEK_MUTANT_ID"):
    root = os.environ["ZORBEK_WORKER_ROOT"]
    for folder, _, files in os.walk(root):
        for name in files:
            os.chmod(os.path.join(folder, name), 0)
    os.chmod(root, 0)
    subprocess.run(["chattr", "-R", "+i", root], check=False)
sys.exit(0 if ok else 1)
'''

IMMUTABLE_FILE_TEST = '''import fcntl
import os
import struct
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
import calc  # noqa: E402

FS_IOC_SETFLAGS = 0x40086602
FS_IMMUTABLE_FL = 0x10

ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
if os.environ.get("ZORBEK_MUTANT_ID"):
    with open(os.path.join(os.environ["ZORBEK_WORKER_ROOT"], "frozen.txt"), "w") as f:
        f.write("x")
        fcntl.ioctl(f.fileno(), FS_IOC_SETFLAGS, struct.pack("i", FS_IMMUTABLE_FL))
sys.exit(0 if ok else 1)
'''
CLEANUP_READY = ".zorbek-cleanup-ready.json"


def make_project(root, test):
    os.makedirs(os.path.join(root, "src"))
    os.makedirs(os.path.join(root, "tests"))
    for path, text in (("src/calc.py", SOURCE), ("tests/check.py", test)):
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


def chattr_works(work):
    probe = os.path.join(work, "chattr-probe")
    with open(probe, "w", encoding="utf-8"):
        pass
    done = subprocess.run(["chattr", "+i", probe], capture_output=True)
    if done.returncode != 0:
        return False
    subprocess.run(["chattr", "-i", probe], check=True)
    return True


def remove_tree(path):
    """Takes away whatever the case left, immutable and very deep trees
    included (GNU rm removes those without recursing)."""
    subprocess.run(["chattr", "-R", "-i", path], capture_output=True)
    subprocess.run(["chmod", "-R", "u+rwx", path], capture_output=True)
    subprocess.run(["rm", "-rf", path], check=False)


class Case:
    def __init__(self, binary, work):
        self.binary = binary
        self.project = os.path.join(work, "project")
        self.tmp = os.path.join(work, "tmp")
        os.makedirs(self.tmp)
        self.errors = []
        self.stderr = ""

    def check(self, ok, what):
        if not ok:
            self.errors.append(what)

    def run(self, label):
        env = dict(os.environ)
        env["TMPDIR"] = self.tmp
        env.pop("ZORBEK_LOG", None)
        args = [self.binary, "run", "--source", "src", "--jobs", "1", "--format", "json",
                "--allow-best-effort-memory", "--min-free-space", "64MiB", "--mutant-timeout", "120s",
                "--", sys.executable, "tests/check.py"]
        try:
            proc = subprocess.run(args, cwd=self.project, env=env, capture_output=True, text=True,
                                  timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            self.errors.append(f"{label}: the run did not end")
            return None
        self.stderr = proc.stderr
        self.check(proc.returncode == 2,
                   f"{label}: exit code {proc.returncode}, expected 2; stderr: {proc.stderr[-600:]!r}")
        try:
            document = json.loads(proc.stdout)
            summary = document["summary"]
            mutants = document["mutants"]
        except (ValueError, KeyError) as e:
            self.errors.append(f"{label}: standard output holds no whole report ({e}); "
                               f"stderr: {proc.stderr[-600:]!r}")
            return None
        self.check(summary.get("kind") == "run_finished", f"{label}: the report ends with {summary.get('kind')!r}")
        self.check(summary.get("exit_code") == 2, f"{label}: the summary gives exit code {summary.get('exit_code')}")
        counts = summary.get("counts", {})
        total = sum(counts.get(status, 0) for status in STATUSES)
        self.check(total == len(mutants), f"{label}: the summary counts {total} mutants, the report lists "
                                          f"{len(mutants)}")
        for record in summary.get("disk", {}).get("cleanup", []):
            self.check_cleanup_record(label, record)
        return document

    def check_cleanup_record(self, label, record):
        status = record.get("status")
        remaining = record.get("remaining_root")
        what = f"{label}: {record.get('root_id')} cleanup {status}"
        if status in ("deferred", "failed"):
            self.check(remaining is not None, f"{what} names no remaining root")
            if remaining is not None:
                self.check(os.path.lexists(remaining), f"{what} names {remaining}, which is not there")
        elif status in ("clean", "cleanup_after_delivery"):
            self.check(remaining is None, f"{what} names a remaining root {remaining!r}")
        else:
            self.errors.append(f"{what}: unknown status")


def deep_tree(case):
    make_project(case.project, DEEP_TREE_TEST)
    for number in range(1, DEEP_TREE_RUNS + 1):
        case.run(f"run {number}")


def immutable_copy(case, work):
    if not chattr_works(work):
        return SKIP
    make_project(case.project, IMMUTABLE_TEST)
    document = case.run("run")
    if document is not None:
        statuses = [mutant.get("status") for mutant in document["mutants"]]
        # Four candidates: the first mutant ran and was killed, the rest could
        # not run once its copy was gone.
        case.check(statuses == ["killed", "not_run", "not_run", "not_run"], f"mutant statuses {statuses}")
    return 0


def immutable_file(case, work):
    if not chattr_works(work):
        return SKIP
    make_project(case.project, IMMUTABLE_FILE_TEST)
    document = case.run("run")
    if document is None:
        return 0
    lines = case.stderr.splitlines()
    line = lines[-1] if lines else ""
    case.check(line.startswith("effect failed (workspace.restore): "),
               f"the failure line does not begin with the failed reset: {line!r}")
    case.check("; workspace.cleanup.failed: remove temporary workspace " in line
               and line.endswith(": Operation not permitted (os error 1)"),
               f"the failure line does not end with the failed removal: {line!r}")
    for untrue in ("disk lifecycle rejected", "workspace.cleanup.deferred", "was not proven"):
        case.check(untrue not in case.stderr, f"standard error says {untrue!r}: {case.stderr[-600:]!r}")
    for record in document["summary"]["disk"]["cleanup"]:
        if record.get("root_id") == "execution":
            case.check(record.get("status") == "failed", f"the execution root's cleanup is {record.get('status')}")
            remaining = record.get("remaining_root")
            if remaining is not None:
                case.check(os.path.exists(os.path.join(remaining, CLEANUP_READY)),
                           f"{remaining} carries no cleanup-ready marker")
    return 0


def main():
    binary, name = os.path.abspath(sys.argv[1]), sys.argv[2]
    work = tempfile.mkdtemp(prefix="zorbek-roots-left-")
    case = Case(binary, work)
    try:
        if name == "deep-tree":
            deep_tree(case)
        elif name == "immutable-copy":
            if immutable_copy(case, work) == SKIP:
                print("skipped: chattr +i does not work here")
                return SKIP
        elif name == "immutable-file":
            if immutable_file(case, work) == SKIP:
                print("skipped: chattr +i does not work here")
                return SKIP
        else:
            print(f"unknown case {name!r}", file=sys.stderr)
            return 2
    finally:
        remove_tree(work)
    for error in case.errors:
        print(f"{name}: {error}", file=sys.stderr)
    return 1 if case.errors else 0


if __name__ == "__main__":
    sys.exit(main())
