"""Shared pieces of the session reliability drivers: a copy of the fixture
project in a fresh temporary folder, the zorbek command line, running the
binary with its output in files, read-only looks into the session database and
the fixture test's start log.

The drivers run the real binary on the real fixture; every wait has a generous
deadline, since the CI machine is slow and loaded, and nothing depends on how
long a step takes."""
import hashlib
import json
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
import uuid

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import run_case  # noqa: E402  (the case runner's process and cgroup helpers)

SKIP = 77
# Only bounds a broken run; a sound one ends far earlier.
RUN_SECONDS = 600
WAIT_SECONDS = 240
POLL_SECONDS = 0.05
FIXTURE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "project")
MUTATED_FILE = "src/app.py"
TABLES = ("fingerprints", "runs", "candidates", "results", "diagnostics")


def digest_of(data):
    return hashlib.sha256(data).hexdigest()


class Workspace:
    """A temporary folder holding a copy of the fixture project, the start
    log its test appends to and the environment every run gets."""

    def __init__(self, binary):
        self.binary = os.path.abspath(binary)
        self._tmp = tempfile.TemporaryDirectory(prefix="zorbek-reliab-")
        self.tmp = self._tmp.name
        self.project = os.path.join(self.tmp, "project")
        shutil.copytree(FIXTURE, self.project, symlinks=True)
        self.starts = os.path.join(self.tmp, "starts.log")
        with open(os.path.join(self.project, MUTATED_FILE), "rb") as f:
            self.original_source = f.read()
        self.original = digest_of(self.original_source)
        self.marker = uuid.uuid4().hex
        self.env = dict(os.environ)
        self.env.pop("ZORBEK_LOG", None)
        self.env.update(TMPDIR=self.tmp, E2E_MARKER=self.marker, RELIAB_STARTS=self.starts,
                        RELIAB_ORIGINAL=self.original)
        self.pids = []

    def close(self):
        self._tmp.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def args(self, *options, jobs=2):
        # Generous limits: a loaded machine must not turn a verdict into a timeout.
        return [self.binary, "run", "--source", "src", "--allow-best-effort-memory", "--min-free-space", "64MiB",
                "--analyzer-timeout", "300s", "--baseline-timeout", "300s", "--mutant-timeout", "300s",
                "--total-timeout", "3600s", "--jobs", str(jobs), *options, "--", "python3", "tests/check.py"]

    def start(self, args, env=None):
        """Starts the binary with stdout and stderr in files; returns a Run."""
        return Run(args, self.project, env or self.env, self)

    def run(self, args, env=None):
        started = self.start(args, env)
        started.wait()
        return started

    def starts_log(self):
        """The start log's lines as (digest, monotonic seconds) pairs;
        separator lines the driver wrote come back as (None, text)."""
        if not os.path.exists(self.starts):
            return []
        entries = []
        with open(self.starts, encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if fields and fields[0] == "#":
                    entries.append((None, " ".join(fields[1:])))
                elif len(fields) == 2:
                    entries.append((fields[0], float(fields[1])))
        return entries

    def mark_starts(self, text):
        with open(self.starts, "a", encoding="utf-8") as f:
            f.write(f"# {text}\n")

    def wait_for_test_processes(self):
        """Waits (generously) until no test process of any run is left;
        returns descriptions of those that had to be killed. Those are gone
        too when it returns, so the next run's sweep of dead runs' cgroups
        does not meet them."""
        left = run_case.leftover_test_processes(self.marker)
        if left:
            wait_until(lambda: not run_case.processes_with_marker(self.marker), "killed leftover processes to end")
        return left

    def leftover_cgroups(self):
        return run_case.leftover_cgroups(self.pids)


class Run:
    def __init__(self, args, cwd, env, workspace):
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        self.proc = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=self._out,
                                     stderr=self._err)
        workspace.pids.append(self.proc.pid)
        self._binary = args[0]
        self.code = None
        self.stdout = ""
        self.stderr = ""

    def ended_within(self, seconds):
        try:
            self.proc.wait(timeout=seconds)
            return True
        except subprocess.TimeoutExpired:
            return False

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.wait()

    def wait(self):
        try:
            self.code = self.proc.wait(timeout=RUN_SECONDS)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        for stream, name in ((self._out, "stdout"), (self._err, "stderr")):
            stream.seek(0)
            setattr(self, name, stream.read().decode("utf-8", "replace"))
            stream.close()
        self.stderr = run_case.without_sanitizer_notice(self._binary, self.stderr)
        return self.code

    def report(self):
        return json.loads(self.stdout)

    def describe(self):
        return f"exit code {self.code}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}"


def report_verdicts(report):
    return {m["candidate"]["id"]: m["status"] for m in report["mutants"]}


def mutant_digests(report, original_source):
    """Mutant ID to the digest of the mutated file, as the fixture test
    records it: each candidate's replacement put in at its byte span."""
    digests = {}
    for mutant in report["mutants"]:
        candidate = mutant["candidate"]
        if candidate["path"] != MUTATED_FILE:
            raise ValueError(f"the fixture has a candidate outside {MUTATED_FILE}: {candidate['path']}")
        start, length = candidate["span"]["start"], candidate["span"]["length"]
        mutated = original_source[:start] + candidate["replacement"].encode() + original_source[start + length:]
        digests[candidate["id"]] = digest_of(mutated)
    return digests


def read_database(path):
    """Every table's rows (sorted, so two reads compare equal when the
    content is), read through a read-only connection (or, after a kill inside
    a write, from a rolled-back copy); None when the file
    does not exist yet. A table not made yet (a run killed before its
    schema was committed) reads as empty."""
    if not os.path.exists(path):
        return None
    try:
        return _read_tables(f"file:{path}?mode=ro")
    except sqlite3.OperationalError as error:
        if "readonly" not in str(error):
            raise
    # A run killed inside a write left a hot journal, which only a writer may
    # roll back: read what the next opener sees, from a copy of the database
    # and its side files, leaving the originals as the kill left them.
    with tempfile.TemporaryDirectory(prefix="zorbek-read-") as scratch:
        copy = os.path.join(scratch, "copy.db")
        for suffix in ("", "-journal", "-wal"):
            if os.path.exists(path + suffix):
                shutil.copyfile(path + suffix, copy + suffix)
        return _read_tables(f"file:{copy}")


def _read_tables(uri):
    connection = sqlite3.connect(uri, uri=True, timeout=WAIT_SECONDS)
    try:
        present = {row[0] for row in connection.execute("SELECT name FROM sqlite_schema WHERE type='table'")}
        return {table: sorted(connection.execute(f"SELECT * FROM {table}").fetchall(), key=repr)
                if table in present else [] for table in TABLES}
    finally:
        connection.close()


def stored_results(path):
    """(run ID, mutant ID, status) of every stored result, read-only."""
    content = read_database(path)
    if content is None:
        return []
    return [(row[0], row[1], row[2]) for row in content["results"]]


def wait_until(condition, what):
    """Polls condition until it holds; raises with what when the generous
    deadline passes."""
    deadline = time.monotonic() + WAIT_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise TimeoutError(f"gave up waiting for {what}")
        time.sleep(POLL_SECONDS)


def stderr_lines(text):
    return [line for line in text.splitlines() if line.strip()]


def main_guard(body):
    """Runs a driver body: prints its failures and returns 1, or 0. Without
    python3 on PATH (the fixture's test command) the driver skips."""
    if shutil.which("python3") is None:
        print("skipped: python3 is not installed")
        return SKIP
    failures = body()
    if failures:
        print("\n".join(failures))
        return 1
    return 0
