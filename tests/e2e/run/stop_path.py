#!/usr/bin/env python3
"""Runs one stop-path case against the built zorbek binary, on a project made
at run time.

Usage: stop_path.py BINARY CASE

Cases:
  timeout-json, timeout-jsonl  a package, a unittest suite and 20,000 small
                   data files, stopped by --total-timeout: exit 4, the whole
                   report on standard output, no failure line
  interrupt-json   the same project stopped by SIGINT once a test ran: 130
  blocked-stderr   a usage error and a failed report write with standard
                   error a full pipe nobody reads: exit 2 within seconds
  blocked-stdout-interrupt, blocked-stdout-terminate, blocked-stdout-hangup
                   the final JSON document blocked on a full pipe, then
                   SIGINT, SIGTERM or SIGHUP: the process ends within
                   seconds, not at the total timeout
  metrics-session  --metrics naming the session database or one of its
                   companions: "metrics.destination.collision", no run, the
                   database untouched
  dev-full-json, dev-full-jsonl, dev-full-human  standard output on
                   /dev/full: exit 2 and one stderr line naming the write
                   failure

Whatever the case, a run root left in the managed workspace root must be
marked cleanup-ready for the next run's janitor.
"""
import fcntl
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import run_case  # noqa: E402  (the sanitizer build's stack-switch notice)

SKIP = 77
MANAGED_ROOT = "zorbek-workspaces-v1"
CLEANUP_READY = ".zorbek-cleanup-ready.json"
RUN_SECONDS = 240  # only bounds a broken run
DATA_FILES = 20000
STATUSES = ("killed", "survived", "timeout", "out_of_memory", "process_limit", "error", "not_run")

SOURCE = '''def add(a, b):
    return a + b


def clamp(x, lo, hi):
    if x < lo:
        return lo
    if x > hi:
        return hi
    return x


def sign(x):
    if x > 0:
        return 1
    if x < 0:
        return -1
    return 0
'''

TESTS = '''import os
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "src"))
from pkg import calc


class CalcTest(unittest.TestCase):
    def test_calc(self):
        marker_dir = os.environ.get("STOP_PATH_MARKERS")
        if marker_dir:
            # A name of its own for each test run: tests in PID namespaces
            # of their own all see the same few pids.
            os.close(tempfile.mkstemp(prefix="test-", dir=marker_dir)[0])
        time.sleep(float(os.environ.get("STOP_PATH_SLEEP", "0.5")))
        self.assertEqual(calc.add(2, 3), 5)
        self.assertEqual(calc.clamp(5, 0, 3), 3)
        self.assertEqual(calc.clamp(-1, 0, 3), 0)
        self.assertEqual(calc.clamp(2, 0, 3), 2)
        self.assertEqual(calc.sign(4), 1)
        self.assertEqual(calc.sign(-4), -1)
        self.assertEqual(calc.sign(0), 0)
'''


def make_project(root, data_files):
    os.makedirs(os.path.join(root, "src", "pkg"))
    os.makedirs(os.path.join(root, "tests"))
    for path, text in (("src/pkg/__init__.py", ""), ("src/pkg/calc.py", SOURCE), ("tests/__init__.py", ""),
                       ("tests/test_calc.py", TESTS)):
        with open(os.path.join(root, path), "w", encoding="utf-8") as f:
            f.write(text)
    for i in range(data_files):
        folder = os.path.join(root, "data", "d%03d" % (i // 200))
        if i % 200 == 0:
            os.makedirs(folder)
        with open(os.path.join(folder, "f%05d.txt" % i), "w", encoding="utf-8") as f:
            f.write("x%d\n" % i)


def full_pipe():
    """A pipe filled to capacity whose read end is kept and never read."""
    read_end, write_end = os.pipe()
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(write_end, b"x" * 65536)
    except BlockingIOError:
        pass
    try:
        while True:
            os.write(write_end, b"x")
    except BlockingIOError:
        pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end


class Case:
    def __init__(self, binary, work):
        self.binary = binary
        self.work = work
        self.project = os.path.join(work, "project")
        self.tmp = os.path.join(work, "tmp")
        self.markers = os.path.join(work, "markers")
        os.makedirs(self.tmp)
        os.makedirs(self.markers)
        self.errors = []

    def env(self, **extra):
        env = dict(os.environ)
        env["TMPDIR"] = self.tmp
        env["STOP_PATH_MARKERS"] = self.markers
        env.pop("ZORBEK_LOG", None)
        env.update(extra)
        return env

    def run_args(self, fmt, *more):
        return [self.binary, "run", "--jobs", "2", "--source", "src", "--format", fmt, "--allow-best-effort-memory",
                "--min-free-space", "64MiB", *more, "--", sys.executable, "-m", "unittest"]

    def check(self, ok, what):
        if not ok:
            self.errors.append(what)

    def check_roots(self):
        managed = os.path.join(self.tmp, MANAGED_ROOT)
        if not os.path.isdir(managed):
            return
        for name in os.listdir(managed):
            if not name.startswith(("run-", ".deleting-")):
                continue
            path = os.path.join(managed, name)
            self.check(os.path.exists(os.path.join(path, CLEANUP_READY)),
                       f"run root {name} was left behind without a cleanup-ready marker")

    def check_report(self, fmt, stdout, code):
        """The whole report: every mutant of the summary's counts listed and a
        run_finished that gives `code`."""
        try:
            if fmt == "json":
                document = json.loads(stdout)
                summary = document["summary"]
                mutants = document["mutants"]
            else:
                records = [json.loads(line) for line in stdout.splitlines() if line.strip()]
                summary = records[-1]
                mutants = [r for r in records if r.get("kind") == "mutant_finished"]
        except (ValueError, KeyError, IndexError) as e:
            self.errors.append(f"standard output holds no whole {fmt} report ({e}): {stdout[-400:]!r}")
            return
        self.check(summary.get("kind") == "run_finished", f"the report ends with {summary.get('kind')!r}")
        self.check(summary.get("exit_code") == code, f"the summary gives exit code {summary.get('exit_code')}")
        counts = summary.get("counts", {})
        # "inconclusive" sums the timeout, out_of_memory, process_limit,
        # error and not_run counts again: it is no status of its own.
        total = sum(counts.get(status, 0) for status in STATUSES)
        self.check(total == len(mutants), f"the summary counts {total} mutants, the report lists {len(mutants)}")
        cleanup = summary.get("disk", {}).get("cleanup", [])
        for record in cleanup:
            if record.get("status") == "clean":
                continue
            self.check(record.get("status") in ("deferred", "cleanup_after_delivery", "failed"),
                       f"cleanup record {record}")

    def check_no_failure_line(self, stderr):
        """No failure line and no error event; and each warning once (the
        loop and the finalization may both meet what the stop left)."""
        warnings = set()
        for line in run_case.without_sanitizer_notice(self.binary, stderr).splitlines():
            if not line.strip():
                continue
            try:
                event = json.loads(line)
            except ValueError:
                self.errors.append(f"standard error holds a failure line: {line[:300]!r}")
                continue
            self.check(event.get("level") != "error", f"standard error holds an error event: {line[:300]!r}")
            if event.get("level") == "warning":
                warning = (event.get("code"), event.get("message"))
                self.check(warning not in warnings, f"standard error repeats a warning: {line[:300]!r}")
                warnings.add(warning)


def stop_case(case, fmt, interrupt):
    make_project(case.project, DATA_FILES)
    args = case.run_args(fmt, "--total-timeout", "600s" if interrupt else "15s", "--mutant-timeout", "60s")
    # The total timeout must come first: sixteen mutants on two workers at 3 s
    # a test outlast its 15 s on any machine, where at half a second a fast one
    # finished every mutant before it.
    env = case.env() if interrupt else case.env(STOP_PATH_SLEEP="3")
    proc = subprocess.Popen(args, cwd=case.project, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    if interrupt:
        deadline = time.monotonic() + RUN_SECONDS
        while not os.listdir(case.markers) and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.1)
        time.sleep(0.3)
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
    try:
        stdout, stderr = proc.communicate(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        case.errors.append("the run did not end")
    code = 130 if interrupt else 4
    case.check(proc.returncode == code, f"exit code {proc.returncode}, expected {code}; stderr: {stderr[-600:]!r}")
    case.check_report(fmt, stdout, code)
    case.check_no_failure_line(stderr)
    case.check_roots()


def timed(case, args, what, **popen):
    start = time.monotonic()
    try:
        proc = subprocess.run(args, timeout=60, **popen)
    except subprocess.TimeoutExpired:
        case.errors.append(f"{what}: blocked for 60 s")
        return None
    elapsed = time.monotonic() - start
    case.check(elapsed < 30, f"{what}: took {elapsed:.1f} s")
    return proc


def blocked_stderr(case):
    make_project(case.project, 0)
    read_end, write_end = full_pipe()
    try:
        usage = [case.binary, "run", "--", sys.executable, "-m", "unittest"]
        proc = timed(case, usage, "usage error", cwd=case.project, env=case.env(), stdout=subprocess.DEVNULL,
                     stderr=write_end)
        if proc:
            case.check(proc.returncode == 2, f"usage error: exit code {proc.returncode}")
        with open("/dev/full", "w") as full:
            run = case.run_args("jsonl", "--total-timeout", "120s")
            proc = timed(case, run, "failed report write", cwd=case.project, env=case.env(), stdout=full,
                         stderr=write_end)
        if proc:
            case.check(proc.returncode == 2, f"failed report write: exit code {proc.returncode}")
    finally:
        os.close(read_end)
        os.close(write_end)
    case.check_roots()


WRITE_SYSCALLS = {"x86_64": 1, "aarch64": 64}
# The report's writes wait for room in poll (ppoll) before each piece.
POLL_SYSCALLS = {"x86_64": (7, 271), "aarch64": (73,)}


def writing_to_stdout(pid):
    """Whether a thread of `pid` sits in write(1, ...), or waits for room in
    poll; None when the system cannot tell."""
    number = WRITE_SYSCALLS.get(os.uname().machine)
    polls = POLL_SYSCALLS.get(os.uname().machine, ())
    if number is None:
        return None
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    seen = False
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                fields = f.read().split()
        except OSError:
            continue
        seen = True
        if len(fields) >= 2 and fields[0] == str(number) and int(fields[1], 16) == 1:
            return True
        if fields and fields[0] in {str(p) for p in polls}:
            return True
    return False if seen else None


def wait_blocked_on_stdout(proc, deadline):
    """Until the run is blocked writing its report (a pause where the system
    cannot tell), however slow the build is."""
    while time.monotonic() < deadline and proc.poll() is None:
        blocked = writing_to_stdout(proc.pid)
        if blocked is None:
            time.sleep(3)
            return
        if blocked:
            time.sleep(0.5)  # the wait on the delivery has begun
            return
        time.sleep(0.1)


def blocked_stdout_interrupt(case, signum):
    make_project(case.project, 0)
    read_end, write_end = full_pipe()
    try:
        args = case.run_args("json", "--total-timeout", "120s")
        proc = subprocess.Popen(args, cwd=case.project, env=case.env(STOP_PATH_SLEEP="0"), stdout=write_end,
                                stderr=subprocess.PIPE, text=True)
        # Every mutant has run once the test ran for each: the run then waits
        # on its final document, blocked writing it to standard output.
        deadline = time.monotonic() + RUN_SECONDS
        while len(os.listdir(case.markers)) < 4 and time.monotonic() < deadline and proc.poll() is None:
            time.sleep(0.1)
        wait_blocked_on_stdout(proc, deadline)
        start = time.monotonic()
        name = signal.Signals(signum).name
        if proc.poll() is None:
            proc.send_signal(signum)
        else:
            case.errors.append(f"the run ended (exit {proc.returncode}) before it was sent {name}")
        try:
            _, stderr = proc.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            _, stderr = proc.communicate()
            case.errors.append(f"the run did not end within 60 s of {name}")
        elapsed = time.monotonic() - start
        case.check(elapsed < 20, f"the run ended {elapsed:.1f} s after {name}")
        case.check(proc.returncode in (2, 130), f"exit code {proc.returncode}")
        lines = failure_lines(case.binary, stderr)
        case.check(len(lines) == 1, f"standard error holds {len(lines)} failure lines: {stderr[-600:]!r}")
    finally:
        os.close(read_end)
        os.close(write_end)
    case.check_roots()


def metrics_session(case):
    make_project(case.project, 0)
    database = os.path.join(case.project, "session.db")
    # A first run makes the session database.
    first = subprocess.run(case.run_args("json", "--session", database, "--total-timeout", "120s"),
                           cwd=case.project, env=case.env(STOP_PATH_SLEEP="0"), capture_output=True, text=True,
                           timeout=RUN_SECONDS)
    if not os.path.exists(database):
        case.errors.append(f"the first run made no session database: {first.stderr[-400:]!r}")
        return
    with open(database, "rb") as f:
        before = f.read()
    for target in (database, database + "-wal", database + "-shm", database + "-journal",
                   os.path.join(case.project, ".session.db.zorbek-locks", "metrics.json")):
        args = case.run_args("json", "--session", database, "--metrics", target, "--total-timeout", "120s")
        for marker in os.listdir(case.markers):
            os.remove(os.path.join(case.markers, marker))
        proc = subprocess.run(args, cwd=case.project, env=case.env(), capture_output=True, text=True,
                              timeout=RUN_SECONDS)
        case.check(proc.returncode == 2, f"--metrics {target}: exit code {proc.returncode}")
        case.check("metrics.destination.collision" in proc.stderr + proc.stdout,
                   f"--metrics {target}: stderr {proc.stderr[-400:]!r}")
        case.check(not os.listdir(case.markers), f"--metrics {target}: a test ran")
        with open(database, "rb") as f:
            case.check(f.read() == before, f"--metrics {target}: the session database changed")
    leftovers = [n for n in os.listdir(case.project) if n.startswith(".zorbek-metrics-")]
    case.check(not leftovers, f"temporary metrics files left: {leftovers}")
    case.check_roots()


def failure_lines(binary, stderr):
    """The lines of standard error that tell of a failure: plain lines and
    error-level diagnostic events alike."""
    lines = []
    for line in run_case.without_sanitizer_notice(binary, stderr).splitlines():
        if not line.strip():
            continue
        try:
            event = json.loads(line)
        except ValueError:
            lines.append(line)
            continue
        if not isinstance(event, dict) or event.get("level") == "error":
            lines.append(line)
    return lines


def dev_full(case, fmt):
    make_project(case.project, 0)
    with open("/dev/full", "w") as full:
        proc = subprocess.run(case.run_args(fmt, "--total-timeout", "120s"), cwd=case.project,
                              env=case.env(STOP_PATH_SLEEP="0"), stdout=full, stderr=subprocess.PIPE, text=True,
                              timeout=RUN_SECONDS)
    case.check(proc.returncode == 2, f"exit code {proc.returncode}")
    lines = failure_lines(case.binary, proc.stderr)
    case.check(len(lines) == 1, f"standard error holds {len(lines)} failure lines: {proc.stderr[-600:]!r}")
    case.check(any("No space left on device" in line for line in lines),
               f"no line names the write failure: {proc.stderr[-600:]!r}")
    case.check_roots()


BLOCKED_STDOUT_SIGNALS = {
    "blocked-stdout-interrupt": signal.SIGINT,
    "blocked-stdout-terminate": signal.SIGTERM,
    "blocked-stdout-hangup": signal.SIGHUP,
}


def main():
    binary, name = sys.argv[1], sys.argv[2]
    if not os.path.exists("/dev/full") and name.startswith("dev-full"):
        return SKIP
    work = tempfile.mkdtemp(prefix="zorbek-stop-path-")
    case = Case(os.path.abspath(binary), work)
    try:
        if name in ("timeout-json", "timeout-jsonl"):
            stop_case(case, name.split("-")[1], interrupt=False)
        elif name == "interrupt-json":
            stop_case(case, "json", interrupt=True)
        elif name == "blocked-stderr":
            blocked_stderr(case)
        elif name in BLOCKED_STDOUT_SIGNALS:
            blocked_stdout_interrupt(case, BLOCKED_STDOUT_SIGNALS[name])
        elif name == "metrics-session":
            metrics_session(case)
        elif name.startswith("dev-full-"):
            dev_full(case, name.split("-")[2])
        else:
            print(f"unknown case {name!r}", file=sys.stderr)
            return 2
    finally:
        shutil.rmtree(work, ignore_errors=True)
    for error in case.errors:
        print(f"{name}: {error}", file=sys.stderr)
    return 1 if case.errors else 0


if __name__ == "__main__":
    sys.exit(main())
