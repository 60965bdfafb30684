#!/usr/bin/env python3
"""Runs of the built zorbek binary that may start only so many threads and
processes: each run starts in a cgroup v1 "pids" group of its own whose
limit is one of a range of task counts, from too few for the runtime to
enough for the whole run, so that every thread and process the program
starts fails in turn, as when its user's process budget is used up.

Whatever the limit, the program never aborts and never dies of a signal,
ends within a bounded time, and either gives its whole report (run_finished
last, every mutant of its counts listed, the process exiting with the
report's code) or, when it could not begin a run, says why on standard
error and exits non-zero; and it leaves no run root without its
cleanup-ready marker.

Usage: thread_limits.py BINARY [FIRST LAST]
Needs root and a mounted cgroup v1 pids hierarchy; skipped (77) otherwise.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import run_case  # noqa: E402  (the sanitizer build's stack-switch notice)

SKIP = 77
MANAGED_ROOT = "zorbek-workspaces-v1"
CLEANUP_READY = ".zorbek-cleanup-ready.json"
RUN_SECONDS = 120  # only bounds a hung run
STATUSES = ("killed", "survived", "timeout", "out_of_memory", "process_limit", "error", "not_run")
# Past the runtime's own threads, this many more limits are tried: enough
# for the disk monitor, the process pool, the sentinel, the test processes
# and the cleanup threads to fail one after another.
LIMITS_PAST_RUNTIME = 40

SOURCE = '''def clamp(x, lo, hi):
    if x < lo:
        return lo
    if x > hi:
        return hi
    return x
'''

TESTS = '''import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "src"))
from pkg import calc


class CalcTest(unittest.TestCase):
    def test_clamp(self):
        self.assertEqual(calc.clamp(5, 0, 3), 3)
        self.assertEqual(calc.clamp(-1, 0, 3), 0)
        self.assertEqual(calc.clamp(2, 0, 3), 2)
'''


def pids_mount():
    for line in open("/proc/self/mounts", encoding="utf-8"):
        fields = line.split()
        if len(fields) >= 4 and fields[2] == "cgroup" and "pids" in fields[3].split(","):
            return fields[1]
    return None


def runtime_tasks():
    """The tasks the program has before a run begins: the main thread, the
    signal thread, the diagnostics thread and the runtime's workers and
    blocking threads."""
    cores = os.cpu_count() or 2
    return 3 + max(2, cores) + max(8, 2 * cores)


def make_project(root):
    os.makedirs(os.path.join(root, "src", "pkg"))
    os.makedirs(os.path.join(root, "tests"))
    for path, text in (("src/pkg/__init__.py", ""), ("src/pkg/calc.py", SOURCE), ("tests/__init__.py", ""),
                       ("tests/test_calc.py", TESTS)):
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)


def kill_group(group):
    try:
        with open(os.path.join(group, "cgroup.procs"), encoding="utf-8") as f:
            pids = [int(p) for p in f.read().split()]
    except OSError:
        return
    for pid in pids:
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass


def one_run(binary, mount, project, limit):
    """The problems of one run under `limit` tasks."""
    group = os.path.join(mount, f"zorbek-e2e-thread-limits-{os.getpid()}-{limit}")
    os.mkdir(group)
    tmp = tempfile.mkdtemp(prefix="zorbek-thread-limits-")
    problems = []
    try:
        with open(os.path.join(group, "pids.max"), "w", encoding="utf-8") as f:
            f.write(str(limit))

        def enter():
            with open(os.path.join(group, "cgroup.procs"), "w", encoding="utf-8") as f:
                f.write(str(os.getpid()))

        env = dict(os.environ, TMPDIR=tmp)
        env.pop("ZORBEK_LOG", None)
        argv = [binary, "run", "--source", "src", "--format", "jsonl", "--jobs", "2", "--max-mutants", "2",
                "--allow-best-effort-memory", "--min-free-space", "64MiB", "--", sys.executable, "-m", "unittest"]
        proc = subprocess.Popen(argv, cwd=project, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, preexec_fn=enter)
        try:
            out, err = proc.communicate(timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            kill_group(group)
            out, err = proc.communicate()
            problems.append(f"still running after {RUN_SECONDS} s")
        stdout = out.decode("utf-8", "replace")
        stderr = run_case.without_sanitizer_notice(binary, err.decode("utf-8", "replace"))
        code = proc.returncode
        if code < 0 or code == 134:
            problems.append(f"ended by signal or abort (exit {code})")
        if "terminate called" in stderr:
            problems.append("std::terminate ran")
        records = []
        for line in stdout.splitlines():
            if line.strip():
                try:
                    records.append(json.loads(line))
                except ValueError:
                    problems.append(f"standard output holds a line that is no JSON: {line[:200]!r}")
        finished = [r for r in records if r.get("kind") == "run_finished"]
        if records:
            if not finished or records[-1].get("kind") != "run_finished":
                problems.append(f"a report without run_finished last ({len(records)} records)")
            else:
                summary = finished[-1]
                if summary.get("exit_code") != code:
                    problems.append(f"exit {code} while the report says {summary.get('exit_code')}")
                total = sum(summary.get("counts", {}).get(s, 0) for s in STATUSES)
                listed = sum(1 for r in records if r.get("kind") == "mutant_finished")
                if total != listed:
                    problems.append(f"the report counts {total} mutants and lists {listed}")
        else:
            if code == 0:
                problems.append("exit 0 without a report")
            if not stderr.strip():
                problems.append(f"exit {code} without a report and without a word on standard error")
        managed = os.path.join(tmp, MANAGED_ROOT)
        if os.path.isdir(managed):
            for name in os.listdir(managed):
                if name.startswith(("run-", ".deleting-")) and not os.path.exists(
                        os.path.join(managed, name, CLEANUP_READY)):
                    problems.append(f"run root {name} left without its cleanup-ready marker")
        last = " | ".join(stderr.strip().splitlines()[-2:])[-300:]
        summary_code = finished[-1].get("exit_code") if finished else None
        print(f"pids.max {limit}: exit {code}, report exit code {summary_code}, {len(records)} records; {last}",
              flush=True)
    finally:
        kill_group(group)
        try:
            os.rmdir(group)
        except OSError:
            pass
        shutil.rmtree(tmp, ignore_errors=True)
    return problems


def main():
    binary = os.path.abspath(sys.argv[1])
    if os.geteuid() != 0:
        print("skipped: a pids cgroup needs root")
        return SKIP
    mount = pids_mount()
    if mount is None:
        print("skipped: no cgroup v1 pids hierarchy is mounted")
        return SKIP
    if len(sys.argv) >= 4:
        first, last = int(sys.argv[2]), int(sys.argv[3])
    else:
        first = runtime_tasks() - 1
        last = first + LIMITS_PAST_RUNTIME
    work = tempfile.mkdtemp(prefix="zorbek-thread-limits-project-")
    failures = []
    try:
        project = os.path.join(work, "project")
        make_project(project)
        for limit in range(first, last + 1):
            failures += [f"pids.max {limit}: {p}" for p in one_run(binary, mount, project, limit)]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for failure in failures:
        print(f"FAILED {failure}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
