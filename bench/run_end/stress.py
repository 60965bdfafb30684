#!/usr/bin/env python3
"""Stress of the run's end: does every run, however it ends, go on to its
whole report and exit with the report's code?

Two parts, each beside LOAD busy loops (8 by default) that this script
starts and stops itself:

(a) short runs: RUNS runs (2,000 by default), half of them 6 at once and
    half 12 at once, of a project whose one file holds 60 small functions
    (540 candidates), each with `--max-mutants 2` so that 538 candidates are
    reported not_run, in JSON Lines.
(b) stops: STOPS runs (20 by default) of each kind of stop of a project of
    20,000 data files beside the same source, `--jobs 4`, JSON Lines, once
    without and once with `--session`:
      timeout    the total timeout (`--total-timeout 30s`) ends the run;
      interrupt  one SIGINT once a mutant's test has begun;
      disk       `--max-workspace-size 20MiB` and a mutant's test that
                 writes 40 MB into its copy;
      effect     a mutant's test that leaves an immutable file in its copy
                 (as root; a removal of its own copy otherwise), so the
                 reset of that copy fails. A removed copy is put back by the
                 reset, which makes that kind a long run rather than a stop.

(c) readers: READER_RUNS runs (2 by default) of each shape: a reader of
    standard output that pauses 3.5 s from the stop and then drains, one
    that takes 100 bytes every 50 ms, and a standard error nobody reads
    (a full pipe) with standard output drained, its project holding a file
    that does not parse (a warning on standard error); in JSON, JSON Lines and
    the human format; stopped by SIGINT, SIGTERM or SIGHUP once a mutant's
    test has begun, or by the total timeout (`--total-timeout 8s`); each of
    the 60-function project, whose stopped report lists 500-odd candidates
    not_run. Per shape it counts:
      past-bound  the run ended later than READER_BOUND_SECONDS after the
                  stop plus the time a reader at 64 KiB/s needs for what
                  standard output carried;
      not-whole   the report is not whole although its reader kept the rate
                  (every shape but the trickling reader);
      exit        a whole report whose exit_code differs from the exit code,
                  or a report cut short whose run did not exit 2.

For every run of (a) and (b) it counts:
  hang       still running past the wall limit (then killed);
  stall      "run stalled" on standard error;
  no-end     no run_finished event on standard output;
  missing    fewer mutant_finished events than the run's total (the sum of
             run_finished's counts, or the candidates when run_finished is
             missing);
  exit       an exit code other than run_finished's exit_code;
and prints the exit codes seen, the slowest runs and, with --verbose, what
each bad run wrote last. Exits 1 when any figure is not 0.

Usage: stress.py --zorbek BUILD/zorbek [--runs N] [--stops N] [--reader-runs N] [--smoke] [--part a|b|c|all]
                 [--kinds K,...] [--load N] [--workdir DIR] [--python P] [--keep] [--verbose]
--smoke: 12 short runs, one stop of each kind and one run of each reader shape.
Not part of CI: a full run takes about two hours on 8 cores shared with other work
(load 40-60: the short runs about 15 minutes, each stop 25-45 s); each round of
(c)'s 36 shapes about two minutes, 6 runs at once.
"""

import argparse
import collections
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

FUNCTIONS = 60
SHORT_WALL_SECONDS = 90  # a short run takes seconds; only a hung one gets here
STOP_WALL_SECONDS = 240  # only a hung stop gets here
STOP_TOTAL_TIMEOUT = "30s"
DATA_FILES = 20000
STATUSES = ("killed", "survived", "timeout", "out_of_memory", "process_limit", "error", "not_run")
KINDS = ("timeout", "interrupt", "disk", "effect")
READERS = ("paused", "trickling", "stderr-unread")
READER_FORMATS = ("json", "jsonl", "human")
READER_STOPS = ("INT", "TERM", "HUP", "timeout")
# The bound a stopped run keeps to, past what a reader at 64 KiB/s needs
# for its report: the report's budget of 10 s and the steps after it.
READER_BOUND_SECONDS = 15
READER_RATE = 64 * 1024
READER_WALL_SECONDS = 180


def source_text():
    """60 functions of nine candidates each: comparisons, arithmetic and
    constants that the token operators take."""
    parts = []
    for i in range(FUNCTIONS):
        parts.append(f'''def f{i}(a, b):
    if a > b:
        return a - b
    if a == b:
        return a * 2
    return b + {i}
''')
    return "\n\n".join(parts) + "\n"


def tests_text():
    calls = "\n".join(f"        self.assertEqual(calc.f{i}(5, 3), 2)\n"
                      f"        self.assertEqual(calc.f{i}(4, 4), 8)\n"
                      f"        self.assertEqual(calc.f{i}(1, 3), {3 + i})" for i in range(FUNCTIONS))
    return f'''import fcntl
import os
import shutil
import struct
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "src"))
from pkg import calc


def freeze(path):
    """An immutable file: not even root's reset can remove it."""
    if os.geteuid() != 0:
        return False
    with open(path, "w") as f:
        f.write("frozen")
        try:
            fcntl.ioctl(f.fileno(), 0x40086602, struct.pack("i", 0x10))  # FS_IOC_SETFLAGS, immutable
        except OSError:
            return False
    return True


def misbehave():
    """What the stop kinds make a mutant's test do; the baseline has no
    mutant ID and runs clean."""
    mode = os.environ.get("STRESS_MODE", "")
    root = os.environ.get("ZORBEK_WORKER_ROOT")
    if not os.environ.get("ZORBEK_MUTANT_ID") or not root:
        return
    markers = os.environ.get("STRESS_MARKERS")
    if markers:
        # A name of its own for each test: tests in PID namespaces of their
        # own all see the same few pids.
        os.close(tempfile.mkstemp(prefix="test-", dir=markers)[0])
    if mode == "disk":
        with open(os.path.join(root, "ballast.bin"), "wb") as f:
            for _ in range(40):
                f.write(b"\\0" * (1 << 20))
    elif mode == "effect":
        if not freeze(os.path.join(root, "frozen.txt")):
            shutil.rmtree(root, ignore_errors=True)
    elif mode == "slow":
        time.sleep(0.2)
    elif mode == "hang":
        time.sleep(60)


class CalcTest(unittest.TestCase):
    def test_calc(self):
        misbehave()
{calls}
'''


def make_project(root, data_files):
    (root / "src" / "pkg").mkdir(parents=True)
    (root / "tests").mkdir()
    (root / "src" / "pkg" / "__init__.py").write_text("")
    (root / "src" / "pkg" / "calc.py").write_text(source_text())
    (root / "tests" / "__init__.py").write_text("")
    (root / "tests" / "test_calc.py").write_text(tests_text())
    for i in range(data_files):
        folder = root / "data" / ("d%03d" % (i // 200))
        if i % 200 == 0:
            folder.mkdir(parents=True)
        (folder / ("f%05d.txt" % i)).write_text("x%d\n" % i)


class Sweeper:
    """Removes each finished run's directory on a thread of its own, so that
    a slow file system's unlinks do not hold the next run."""

    def __init__(self, keep):
        self.keep = keep
        self.pool = ThreadPoolExecutor(max_workers=1)

    def remove(self, path):
        if not self.keep:
            self.pool.submit(self.thaw_and_remove, path)

    @staticmethod
    def thaw_and_remove(path):
        # The effect kind's frozen files, in whatever root was left.
        for frozen in pathlib.Path(path).rglob("frozen.txt"):
            subprocess.run(["chattr", "-i", str(frozen)], stderr=subprocess.DEVNULL)
        shutil.rmtree(path, True)

    def wait(self):
        self.pool.shutdown(wait=True)


SWEEPER = None


class Load:
    """N busy loops, each in a session of its own."""

    def __init__(self, count, python):
        self.procs = [
            subprocess.Popen([python, "-c", "while True: pass"], start_new_session=True) for _ in range(count)
        ]

    def stop(self):
        for proc in self.procs:
            proc.kill()
        for proc in self.procs:
            proc.wait()


class Outcome:
    def __init__(self, label):
        self.label = label
        self.code = None
        self.seconds = 0.0
        self.hung = False
        self.stalled = False
        self.finished = False
        self.report_code = None
        self.total = None
        self.mutants = 0
        self.stderr = ""
        self.tail = ""

    def problems(self, candidates):
        found = []
        if self.hung:
            found.append("hang")
        if self.stalled:
            found.append("stall")
        if not self.finished:
            found.append("no-end")
        total = self.total if self.total is not None else candidates
        if self.mutants < total:
            found.append("missing")
        if not self.hung and self.finished and self.code != self.report_code:
            found.append("exit")
        return found


def read_report(outcome, stdout_lines):
    for line in stdout_lines:
        try:
            record = json.loads(line)
        except ValueError:
            continue
        kind = record.get("kind")
        if kind == "mutant_finished":
            outcome.mutants += 1
        elif kind == "run_finished":
            outcome.finished = True
            outcome.report_code = record.get("exit_code")
            counts = record.get("counts", {})
            outcome.total = sum(counts.get(status, 0) for status in STATUSES)
    outcome.tail = "\n".join(stdout_lines[-2:])[-600:]


def take_interrupts():
    """Ctrl+C as a terminal's user sends it: a script started in the
    background by a shell has SIGINT ignored, and its runs would inherit
    that."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_one(label, argv, cwd, env, wall, interrupt_dir=None):
    """One run: its stdout read line by line (one SIGINT sent once a
    mutant's test has begun, when `interrupt_dir` is where the tests leave
    their markers), killed past `wall` seconds."""
    outcome = Outcome(label)
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, start_new_session=True, preexec_fn=take_interrupts)
    lines = []
    errors = []

    def read_stdout():
        for raw in proc.stdout:
            lines.append(raw.decode("utf-8", "replace").rstrip("\n"))

    def read_stderr():
        errors.append(proc.stderr.read().decode("utf-8", "replace"))

    readers = [threading.Thread(target=read_stdout), threading.Thread(target=read_stderr)]
    for reader in readers:
        reader.start()
    if interrupt_dir:
        while proc.poll() is None and time.monotonic() - start < wall:
            if os.listdir(interrupt_dir):
                proc.send_signal(signal.SIGINT)
                break
            time.sleep(0.02)
    try:
        outcome.code = proc.wait(timeout=max(wall - (time.monotonic() - start), 1))
    except subprocess.TimeoutExpired:
        outcome.hung = True
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        outcome.code = proc.wait()
    for reader in readers:
        # A process the run left behind may hold the pipes open: their ends
        # are not waited for past a minute.
        reader.join(timeout=60)
    outcome.seconds = time.monotonic() - start
    outcome.stderr = "".join(errors)
    outcome.stalled = "run stalled" in outcome.stderr
    read_report(outcome, lines)
    return outcome


def base_args(args, fmt="jsonl"):
    return [args.zorbek, "run", "--source", "src", "--format", fmt, "--allow-best-effort-memory", "--min-free-space",
            "64MiB"]


def env_for(tmp, **extra):
    env = dict(os.environ)
    env["TMPDIR"] = str(tmp)
    env.pop("ZORBEK_LOG", None)
    env.update(extra)
    return env


def short_runs(args, work, count, parallel, candidates):
    project = work / "short-project"
    if not project.exists():
        make_project(project, 0)

    def one(i):
        tmp = work / f"short-{parallel}-{i}"
        tmp.mkdir()
        argv = base_args(args) + ["--jobs", "2", "--max-mutants", "2", "--", args.python, "-m", "unittest"]
        outcome = run_one(f"short x{parallel} #{i}", argv, project, env_for(tmp), SHORT_WALL_SECONDS)
        SWEEPER.remove(tmp)
        return outcome

    with ThreadPoolExecutor(max_workers=parallel) as pool:
        return list(pool.map(one, range(count)))


def stop_runs(args, work, count, candidates):
    project = work / "stop-project"
    if not project.exists():
        print(f"making the {DATA_FILES}-file project ...", flush=True)
        make_project(project, DATA_FILES)
    outcomes = []
    for i in range(count):
        for session in (False, True):
            for kind in args.kinds:
                tmp = work / f"stop-{kind}-{'s' if session else 'n'}-{i}"
                tmp.mkdir()
                argv = base_args(args) + ["--jobs", "4"]
                extra = {}
                if kind == "timeout":
                    argv += ["--total-timeout", STOP_TOTAL_TIMEOUT]
                    extra["STRESS_MODE"] = "slow"
                elif kind == "interrupt":
                    extra["STRESS_MODE"] = "slow"
                    extra["STRESS_MARKERS"] = str(tmp / "markers")
                    # Open to all: a test may run as another user.
                    (tmp / "markers").mkdir()
                    os.chmod(tmp / "markers", 0o777)
                elif kind == "disk":
                    argv += ["--max-workspace-size", "20MiB"]
                    extra["STRESS_MODE"] = "disk"
                elif kind == "effect":
                    extra["STRESS_MODE"] = "effect"
                if session:
                    argv += ["--session", str(tmp / "session.db")]
                argv += ["--", args.python, "-m", "unittest"]
                label = f"{kind}{' --session' if session else ''} #{i}"
                outcome = run_one(label, argv, project, env_for(tmp, **extra), STOP_WALL_SECONDS,
                                  interrupt_dir=extra.get("STRESS_MARKERS"))
                outcomes.append(outcome)
                bad = outcome.problems(candidates)
                print(f"  {label}: exit {outcome.code}, report {outcome.report_code}, "
                      f"{outcome.mutants}/{outcome.total if outcome.total is not None else '?'} mutants, "
                      f"{outcome.seconds:.1f} s{'  ' + ' '.join(bad) if bad else ''}", flush=True)
                if bad:
                    # At once: a stress cut short keeps what its bad runs said.
                    print(f"    stderr: {' | '.join(outcome.stderr.strip().splitlines()[-3:])[-600:]}", flush=True)
                    if args.verbose:
                        print(f"    stdout tail: {outcome.tail}", flush=True)
                SWEEPER.remove(tmp)
    return outcomes


def full_pipe():
    """A pipe of the smallest capacity, full: every write to it blocks."""
    import fcntl
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, getattr(fcntl, "F_SETPIPE_SZ", 1031), 4096)
    except OSError:
        pass
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end


def report_of(fmt, data):
    """(whole, exit_code) of a report as its reader got it."""
    text = data.decode("utf-8", "replace")
    if fmt == "json":
        try:
            summary = json.loads(text)["summary"]
        except (ValueError, KeyError, TypeError):
            return False, None
        return summary.get("kind") == "run_finished", summary.get("exit_code")
    if fmt == "jsonl":
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        for line in reversed(lines[-1:]):
            try:
                record = json.loads(line)
            except ValueError:
                return False, None
            if record.get("kind") == "run_finished":
                return True, record.get("exit_code")
        return False, None
    lines = text.rstrip("\n").split("\n")
    code = None
    for line in lines[-4:]:
        if line.startswith("  exit: "):
            code = int(line.split(": ", 1)[1])
    whole = text.endswith("\n") and bool(lines) and lines[-1].startswith("  disk minimum free bytes: ")
    return whole and code is not None, code


def reader_one(args, project, tmp, reader, fmt, stop):
    """One run of a reader shape: (label, problems, seconds after the stop,
    exit code, bytes on stdout)."""
    markers = tmp / "markers"
    markers.mkdir()
    os.chmod(markers, 0o777)
    argv = base_args(args, fmt) + ["--jobs", "2", "--max-mutants", "1000", "--mutant-timeout", "120s"]
    if stop == "timeout":
        argv += ["--total-timeout", "8s"]
    argv += ["--", args.python, "-m", "unittest"]
    env = env_for(tmp, STRESS_MODE="hang", STRESS_MARKERS=str(markers))
    err_read = err_write = None
    if reader == "stderr-unread":
        err_read, err_write = full_pipe()
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=project, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=err_write if err_write is not None else subprocess.DEVNULL,
                            start_new_session=True, preexec_fn=take_interrupts)
    if err_write is not None:
        os.close(err_write)
    stopped = threading.Event()
    stop_at = [None]
    data = bytearray()

    def read_stdout():
        # The paused reader drains until the stop, then takes nothing for
        # 3.5 s from it (from the first read after it), then drains again.
        fd = proc.stdout.fileno()
        size, every = (100, 0.05) if reader == "trickling" else (65536, 0)
        paused = False
        while True:
            chunk = os.read(fd, size)
            if not chunk:
                return
            data.extend(chunk)
            if reader == "paused" and not paused and stopped.is_set():
                paused = True
                time.sleep(max(stop_at[0] + 3.5 - time.monotonic(), 0))
            if every:
                time.sleep(every)

    thread = threading.Thread(target=read_stdout)
    thread.start()
    hung = False
    if stop == "timeout":
        stop_at[0] = start + 8
        stopped.set()
    else:
        while proc.poll() is None and time.monotonic() - start < READER_WALL_SECONDS:
            if os.listdir(markers):
                stop_at[0] = time.monotonic()
                stopped.set()
                proc.send_signal(getattr(signal, "SIG" + stop))
                break
            time.sleep(0.02)
    try:
        code = proc.wait(timeout=max(READER_WALL_SECONDS - (time.monotonic() - start), 1))
    except subprocess.TimeoutExpired:
        hung = True
        os.killpg(proc.pid, signal.SIGKILL)
        code = proc.wait()
    ended = time.monotonic()
    thread.join(timeout=120)
    if err_read is not None:
        os.close(err_read)
    after = ended - stop_at[0] if stop_at[0] is not None else ended - start
    whole, report_code = report_of(fmt, bytes(data))
    problems = []
    if hung or after > READER_BOUND_SECONDS + len(data) / READER_RATE:
        problems.append("past-bound")
    if reader != "trickling" and not whole:
        problems.append("not-whole")
    if (whole and report_code != code) or (not whole and code != 2):
        problems.append("exit")
    return problems, after, code, len(data), whole


def reader_runs(args, work):
    project = work / "short-project"
    if not project.exists():
        make_project(project, 0)
    warned = work / "warning-project"
    if not warned.exists():
        make_project(warned, 0)
        (warned / "src" / "pkg" / "broken.py").write_text("def broken(:\n    pass\n")
    shapes = [(r, f, s) for r in READERS for f in READER_FORMATS for s in READER_STOPS]

    def one(job):
        (reader, fmt, stop), i = job
        tmp = work / f"reader-{reader}-{fmt}-{stop}-{i}"
        tmp.mkdir()
        result = reader_one(args, warned if reader == "stderr-unread" else project, tmp, reader, fmt, stop)
        SWEEPER.remove(tmp)
        return (reader, fmt, stop), result

    jobs = [(shape, i) for i in range(args.reader_runs) for shape in shapes]
    by_shape = collections.defaultdict(list)
    with ThreadPoolExecutor(max_workers=6) as pool:
        for shape, result in pool.map(one, jobs):
            by_shape[shape].append(result)
    bad = 0
    for shape in shapes:
        results = by_shape[shape]
        figures = collections.Counter(p for problems, *_ in results for p in problems)
        bad += sum(figures.values())
        afters = [after for _, after, *_ in results]
        codes = collections.Counter(code for _, _, code, *_ in results)
        wholes = sum(1 for *_, whole in results if whole)
        print(f"(c) {shape[0]:13} {shape[1]:5} {shape[2]:7}: {len(results)} runs; past the bound "
              f"{figures['past-bound']}, not whole where read at the rate {figures['not-whole']}, exit code "
              f"differs {figures['exit']}; whole {wholes}; exit codes {dict(codes)}; after the stop max "
              f"{max(afters):.1f} s; stdout {max(r[3] for r in results)} B", flush=True)
    return bad


def summarize(title, outcomes, candidates, verbose):
    figures = collections.Counter()
    codes = collections.Counter()
    bad = []
    for outcome in outcomes:
        codes[outcome.code] += 1
        found = outcome.problems(candidates)
        figures.update(found)
        if found:
            bad.append((outcome, found))
    seconds = sorted(o.seconds for o in outcomes)
    p50 = seconds[len(seconds) // 2] if seconds else 0
    print(f"{title}: {len(outcomes)} runs; hangs {figures['hang']}, stalls {figures['stall']}, "
          f"without run_finished {figures['no-end']}, with missing mutants {figures['missing']}, "
          f"exit code differs from the report's {figures['exit']}")
    print(f"  exit codes: {dict(sorted(codes.items(), key=lambda kv: (kv[0] is None, kv[0])))}; "
          f"seconds p50 {p50:.1f}, max {seconds[-1] if seconds else 0:.1f}")
    for outcome, found in bad[:20]:
        last_err = outcome.stderr.strip().splitlines()[-3:] if outcome.stderr.strip() else []
        print(f"  {outcome.label}: {' '.join(found)}; exit {outcome.code}, report {outcome.report_code}, "
              f"{outcome.mutants} mutant_finished of {outcome.total if outcome.total is not None else '?'}, "
              f"{outcome.seconds:.1f} s; stderr: {' | '.join(last_err)[-400:]}")
        if verbose:
            print(f"    stdout tail: {outcome.tail}")
    return sum(figures.values())


def count_candidates(args, work):
    """The candidates of the 60-function file, as `zorbek plan` finds them."""
    project = work / "short-project"
    if not project.exists():
        make_project(project, 0)
    tmp = work / "plan-tmp"
    tmp.mkdir(exist_ok=True)
    proc = subprocess.run([args.zorbek, "plan", "--source", "src", "--", args.python, "-m", "unittest"], cwd=project,
                          env=env_for(tmp), capture_output=True, text=True)
    try:
        return len(json.loads(proc.stdout)["candidates"])
    except (ValueError, KeyError):
        print(f"warning: no plan ({proc.stderr.strip()[-200:]}); assuming 540 candidates")
        return 540


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zorbek", required=True)
    parser.add_argument("--runs", type=int, default=2000, help="short runs, half 6 at once and half 12 at once")
    parser.add_argument("--stops", type=int, default=20, help="stops of each kind, with and without --session")
    parser.add_argument("--reader-runs", type=int, default=2, help="runs of each reader shape of (c)")
    parser.add_argument("--smoke", action="store_true")
    parser.add_argument("--kinds", default=",".join(KINDS), help="the stop kinds of (b), comma-separated")
    parser.add_argument("--part", choices=("a", "b", "c", "all"), default="all")
    parser.add_argument("--load", type=int, default=8, help="busy loops beside the runs")
    parser.add_argument("--workdir")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--keep", action="store_true", help="keep each run's temporary directory")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()
    args.zorbek = os.path.abspath(args.zorbek)
    args.kinds = [k for k in args.kinds.split(",") if k]
    if any(k not in KINDS for k in args.kinds):
        parser.error(f"--kinds takes {','.join(KINDS)}")
    if args.smoke:
        args.runs = min(args.runs, 12)
        args.stops = min(args.stops, 1)
        args.reader_runs = min(args.reader_runs, 1)
    work = pathlib.Path(args.workdir or tempfile.mkdtemp(prefix="zorbek-end-stress-")).resolve()
    work.mkdir(parents=True, exist_ok=True)
    # A stop of the script still stops its busy loops (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    started = time.monotonic()
    bad = 0
    load = None
    global SWEEPER
    SWEEPER = Sweeper(args.keep)
    try:
        candidates = count_candidates(args, work)
        print(f"{os.cpu_count()} cores, load average {os.getloadavg()[0]:.1f} before, {args.load} busy loops; "
              f"{candidates} candidates in the {FUNCTIONS}-function file", flush=True)
        load = Load(args.load, args.python)
        if args.part in ("a", "all"):
            for parallel, count in ((6, args.runs - args.runs // 2), (12, args.runs // 2)):
                if count == 0:
                    continue
                t0 = time.monotonic()
                outcomes = short_runs(args, work, count, parallel, candidates)
                bad += summarize(f"(a) short runs, {parallel} at once ({time.monotonic() - t0:.0f} s, load average "
                                 f"{os.getloadavg()[0]:.1f})", outcomes, candidates, args.verbose)
        if args.part in ("b", "all") and args.stops > 0:
            t0 = time.monotonic()
            outcomes = stop_runs(args, work, args.stops, candidates)
            for session in ("", " --session"):
                for kind in args.kinds:
                    chosen = [o for o in outcomes if o.label.startswith(kind + session + " #")]
                    bad += summarize(f"(b) {kind}{session}", chosen, candidates, args.verbose)
            print(f"(b) took {time.monotonic() - t0:.0f} s, load average {os.getloadavg()[0]:.1f}")
        if args.part in ("c", "all") and args.reader_runs > 0:
            t0 = time.monotonic()
            bad += reader_runs(args, work)
            print(f"(c) took {time.monotonic() - t0:.0f} s, load average {os.getloadavg()[0]:.1f}")
    finally:
        if load:
            load.stop()
        SWEEPER.wait()
        if not args.keep and not args.workdir:
            shutil.rmtree(work, ignore_errors=True)
    print(f"wall time {time.monotonic() - started:.0f} s; {bad} problems")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
