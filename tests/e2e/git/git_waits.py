#!/usr/bin/env python3
"""Git queries that cannot end by themselves, against the built zorbek binary,
on a small repository made at run time.

Usage: git_waits.py BINARY CASE

Cases:
  fifos-plan, fifos-verify, fifos-run
                 one row per file Git reads that is a FIFO, for
                 `plan --changed`, `verify --dry-run` of a plan made with
                 --changed, and `run --changed`: each ends at once; a file
                 of the repository refuses the command and is named, a file
                 of the user is kept from Git and named in a warning
  plan-sigterm, verify-sigterm, run-sigterm
                 a Git query held by a FIFO no look can find (an ignore file
                 outside the sources), the command stopped by SIGTERM once
                 the query runs: it ends within seconds, with 130
  run-total-timeout
                 the same query under --total-timeout 3s: the run ends
                 then, failing with the stopped query's name
  plan-analyzer-timeout
                 the same query under --analyzer-timeout 2s: the plan fails,
                 naming the query it killed
  ownership      as root, a checkout another user owns: Git's own refusal is
                 shown, not "requires a Git repository"

Whatever the case, no process of the case (Git above all) is left once the
binary has ended.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import run_case  # noqa: E402

SKIP = 77
RUN_SECONDS = 30  # a command that has not ended by then hangs
FIFO_TEXT = "is a FIFO, not a regular file"
WARNING = "warning: skipped Git configuration or ignore file {}: " + FIFO_TEXT
REFUSAL = "Git target resolution failed: git not started: the repository's {}/{} " + FIFO_TEXT
UNTRACKED = "git ls-files --others --exclude-standard -z"

SOURCE = "def pick(x):\n    if x == 1:\n        return 'one'\n    return 'other'\n"
TESTS = ("import unittest\nfrom pkg.m import pick\n\n\nclass T(unittest.TestCase):\n"
         "    def test_pick(self):\n        self.assertEqual(pick(1), 'one')\n"
         "        self.assertEqual(pick(2), 'other')\n")

# The files Git reads, as (row, path, whose): a path of the repository is
# relative to the project, a path of the user is under HOME.
ROWS = [
    ("ignore file", ".gitignore", "repository"),
    ("ignore file deep in the sources", "pkg/deep/.gitignore", "repository"),
    ("repository excludes", ".git/info/exclude", "repository"),
    ("user's excludes file", ".config/git/ignore", "user"),
    ("user's included configuration", "more.inc", "user"),
    ("attributes file", ".gitattributes", "repository"),
    ("repository attributes", ".git/info/attributes", "repository"),
    ("user's attributes file", ".config/git/attributes", "user"),
    ("include target", ".git/extra.inc", "repository"),
    ("index", ".git/index", "repository"),
    ("HEAD", ".git/HEAD", "repository"),
]

PLAN = ["plan", "--source", "pkg", "--changed", "--", "python3", "-m", "unittest"]
RUN = ["run", "--source", "pkg", "--changed", "--max-mutants", "1", "--allow-best-effort-memory",
       "--min-free-space", "1MiB", "--", "python3", "-m", "unittest"]


class Case:
    def __init__(self, binary):
        self.binary = binary
        self.tmp = tempfile.mkdtemp(prefix="zorbek-git-waits-")
        self.project = os.path.join(self.tmp, "project")
        self.home = os.path.join(self.tmp, "home")
        self.marker = f"git-waits-{os.getpid()}-{time.monotonic_ns()}"
        for d in (self.project, self.home, os.path.join(self.tmp, "t")):
            os.makedirs(d)
        with open(os.path.join(self.home, ".gitconfig"), "w", encoding="utf-8") as f:
            f.write("[include]\n\tpath = ~/more.inc\n")
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("GIT_", "XDG_"))}
        self.env.update(HOME=self.home, TMPDIR=os.path.join(self.tmp, "t"), GIT_CONFIG_NOSYSTEM="1",
                        E2E_MARKER=self.marker, LC_ALL="C")

    def close(self):
        shutil.rmtree(self.tmp, ignore_errors=True)

    def write(self, relative, text):
        path = os.path.join(self.project, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)

    def sh(self, command):
        subprocess.run(command, shell=True, cwd=self.project, env=self.env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def repository(self):
        """A committed project with one changed line."""
        self.write("pkg/__init__.py", "")
        self.write("pkg/m.py", SOURCE)
        self.write("test_m.py", TESTS)
        self.sh("git init -q . && git config user.name t && git config user.email t@e"
                " && git config include.path extra.inc && git add -A && git commit -qm base")
        self.write("pkg/m.py", SOURCE.replace("x == 1", "x <= 1"))

    def start(self, args):
        return subprocess.Popen([self.binary] + args, cwd=self.project, env=self.env, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)

    def finish(self, proc, seconds=RUN_SECONDS):
        """Waits for the binary: its exit code and standard error, or a note
        that it hung (it is killed then)."""
        try:
            _, err = proc.communicate(timeout=seconds)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.communicate()
            return None, f"did not end within {seconds} s"
        return proc.returncode, run_case.without_sanitizer_notice(self.binary, err.decode("utf-8", "replace"))

    def leftovers(self):
        return run_case.leftover_test_processes(self.marker, wait=10)

    def git_query_running(self, needle):
        for pid in run_case.processes_with_marker(self.marker):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    if needle.encode() in f.read().replace(b"\0", b" "):
                        return True
            except OSError:
                continue
        return False


def make_fifo(case, path, whose):
    full = os.path.join(case.home if whose == "user" else case.project, path)
    os.makedirs(os.path.dirname(full), exist_ok=True)
    if os.path.exists(full):
        os.remove(full)
    os.mkfifo(full)
    return full


def fifo_rows(binary, command):
    failures = []
    for row, path, whose in ROWS:
        case = Case(binary)
        try:
            case.repository()
            if command == "verify":
                case.sh(f"{binary} {' '.join(PLAN)} > {case.tmp}/plan.json")
            full = make_fifo(case, path, whose)
            args = {"plan": PLAN, "verify": ["verify", f"{case.tmp}/plan.json", "--top", "1", "--dry-run"],
                    "run": RUN}[command]
            code, err = case.finish(case.start(args))
            problems = []
            if code is None:
                problems.append(err)
            elif whose == "user":
                # A run of one mutant (--max-mutants 1) of several is incomplete: 4.
                if code != (4 if command == "run" else 0) or WARNING.format(full) not in err:
                    problems.append(f"exit {code}, the file kept from Git not named: {err!r}")
            else:
                refusal = REFUSAL.format(os.path.realpath(case.project), path)
                if code != 2 or refusal not in err:
                    problems.append(f"exit {code}, no refusal naming the file: {err!r}")
            problems += case.leftovers()
            failures += [f"{command}, FIFO at the {row}: {p}" for p in problems]
        finally:
            case.close()
    return failures


HELD = "other/deep/.gitignore"


def hung_query(case):
    """A repository whose untracked listing Git cannot finish: an ignore file
    outside the sources, where no walk of zorbek goes, is a FIFO."""
    case.repository()
    case.write("other/deep/new.py", "n = 1\n")
    os.mkfifo(os.path.join(case.project, HELD))


def stopped(binary, command):
    case = Case(binary)
    try:
        hung_query(case)
        if command == "verify":
            os.rename(os.path.join(case.project, HELD), os.path.join(case.tmp, "held"))
            case.sh(f"{binary} {' '.join(PLAN)} > {case.tmp}/plan.json")
            os.rename(os.path.join(case.tmp, "held"), os.path.join(case.project, HELD))
        args = {"plan": PLAN, "verify": ["verify", f"{case.tmp}/plan.json", "--top", "1", "--dry-run"],
                "run": RUN}[command]
        proc = case.start(args)
        deadline = time.monotonic() + RUN_SECONDS
        while not case.git_query_running("ls-files --others") and proc.poll() is None:
            if time.monotonic() > deadline:
                break
            time.sleep(0.05)
        if proc.poll() is not None:
            _, err = proc.communicate()
            return [f"{command} ended before its Git query hung: exit {proc.returncode}: {err!r}"]
        proc.send_signal(signal.SIGTERM)
        code, err = case.finish(proc, seconds=15)
        problems = [] if code is not None else [err]
        expected = 130
        if code is not None and code != expected:
            problems.append(f"exit {code}, not {expected}: {err!r}")
        return [f"{command} stopped by SIGTERM: {p}" for p in problems + case.leftovers()]
    finally:
        case.close()


def limited(binary, args, expected_code, expected_text, label):
    case = Case(binary)
    try:
        hung_query(case)
        code, err = case.finish(case.start(args))
        problems = [] if code is not None else [err]
        if code is not None and (code != expected_code or expected_text not in err):
            problems.append(f"exit {code}, not {expected_code} naming the query: {err!r}")
        return [f"{label}: {p}" for p in problems + case.leftovers()]
    finally:
        case.close()


def ownership(binary):
    if os.geteuid() != 0:
        print("skipped: only root can give the checkout to another user")
        return None
    case = Case(binary)
    try:
        case.repository()
        os.chown(case.project, 4242, 4242)
        os.chown(os.path.join(case.project, ".git"), 4242, 4242)
        code, err = case.finish(case.start(PLAN))
        problems = [] if code is not None else [err]
        if code is not None and (code != 2 or "dubious ownership" not in err or "requires a Git" in err):
            problems.append(f"exit {code}, Git's refusal not shown: {err!r}")
        return [f"ownership: {p}" for p in problems + case.leftovers()]
    finally:
        case.close()


def main():
    binary, name = sys.argv[1], sys.argv[2]
    if shutil.which("git") is None:
        print("skipped: no git")
        return SKIP
    cases = {
        "fifos-plan": lambda: fifo_rows(binary, "plan"),
        "fifos-verify": lambda: fifo_rows(binary, "verify"),
        "fifos-run": lambda: fifo_rows(binary, "run"),
        "plan-sigterm": lambda: stopped(binary, "plan"),
        "verify-sigterm": lambda: stopped(binary, "verify"),
        "run-sigterm": lambda: stopped(binary, "run"),
        # The query's failure reaches the run before the stop does: the run
        # failed (2), and says why.
        "run-total-timeout": lambda: limited(binary, RUN[:1] + ["--total-timeout", "3s"] + RUN[1:], 2,
                                             f"{UNTRACKED} was stopped before it finished", "total timeout"),
        "plan-analyzer-timeout": lambda: limited(
            binary, PLAN[:1] + ["--analyzer-timeout", "2s"] + PLAN[1:], 2,
            f"Git target resolution failed: {UNTRACKED} did not finish within 2s; it was killed",
            "analyzer timeout"),
        "ownership": lambda: ownership(binary),
    }
    failures = cases[name]()
    if failures is None:
        return SKIP
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
