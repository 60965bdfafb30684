#!/usr/bin/env python3
"""Stress of Ctrl+C at every moment of a run: RUNS short runs of a small
project, each sent one or two presses (SIGINT, SIGTERM or SIGHUP, drawn at
random) at random moments over the first WINDOW milliseconds of the
program, from before its roots exist to after its report is out.

The window opens when the program's own code has begun: when its process
has a second thread (the first thing `main` does is to take the three
signals, before any thread is started). Until then the dynamic loader is
still at work, a press meets the kernel's default action as it would for
any program, and what this measures cannot be told from that; on a loaded
machine that takes tens of milliseconds. --from-spawn opens the window at
the spawn instead, and counts the deaths of presses sent before `main`
apart. --after-report opens it when the report's run_finished line has been
read instead: the run's last milliseconds, after its execution has ended.

Reports how the runs ended (exit codes), the runs that a signal killed
(their default action ran), and the run roots left without a cleanup-ready
marker: a "run-" or ".staging-" root that nobody marked is kept a day by
every janitor. Each run has its own TMPDIR, so what one run left is counted
for that run alone. Exits 1 unless there were no signal deaths (of a press
after `main` had begun), no unmarked roots and no run that had to be
killed.

Usage: interrupt_stress.py BINARY [RUNS] [--window MS] [--seed N] [--from-spawn | --after-report]
                           [--verbose]
Not part of CI: it takes a minute or two.
"""
import argparse
import collections
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

MANAGED_ROOT = "zorbek-workspaces-v1"
CLEANUP_READY = ".zorbek-cleanup-ready.json"
UNMARKED_PREFIXES = ("run-", ".staging-")
PRESSES = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
# Generous: only a hung run takes this long.
RUN_SECONDS = 120

SOURCE = '''\
def clamp(value, low, high):
    if value < low:
        return low
    if value > high:
        return high
    return value
'''

CHECK = '''\
import sys

import app

ok = app.clamp(5, 0, 10) == 5 and app.clamp(-3, 0, 10) == 0 and app.clamp(30, 0, 10) == 10
sys.exit(0 if ok else 1)
'''


def make_project(path):
    os.makedirs(os.path.join(path, "src"))
    os.makedirs(os.path.join(path, "tests"))
    with open(os.path.join(path, "src", "app.py"), "w", encoding="utf-8") as f:
        f.write(SOURCE)
    with open(os.path.join(path, "tests", "check.py"), "w", encoding="utf-8") as f:
        f.write(CHECK)


def run_args(binary, report_format):
    return [binary, "run", "--source", "src", "--allow-best-effort-memory", "--min-free-space", "64MiB",
            "--mutant-timeout", "60s", "--format", report_format, "--", "python3", "tests/check.py"]


def roots_left(tmp):
    """The run roots under TMPDIR's managed root: unmarked "run-" and
    ".staging-" roots, and every root left at all."""
    managed = os.path.join(tmp, MANAGED_ROOT)
    if not os.path.isdir(managed):
        return [], []
    names = sorted(n for n in os.listdir(managed) if n.startswith(("run-", ".staging-", ".deleting-")))
    unmarked = [n for n in names
                if n.startswith(UNMARKED_PREFIXES) and not os.path.exists(os.path.join(managed, n, CLEANUP_READY))]
    return unmarked, names


def main_has_begun(pid):
    """True once the process has a second thread; False while it has one
    (or is gone)."""
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("Threads:"):
                    return int(line.split()[1]) > 1
    except OSError:
        pass
    return False


def read_until_run_finished(stream):
    """Reads JSON Lines until the run_finished event (or the end)."""
    for line in stream:
        if b'"kind":"run_finished"' in line:
            return


def one_run(binary, project, tmp, rng, window, opening):
    """Runs the binary once with its presses; returns (exit code or None when
    it hung, the presses sent as (ms, signal name), whether the first press
    came before `main` had begun, elapsed ms)."""
    first = rng.uniform(0, window)
    moments = [first]
    if rng.random() < 0.5:
        moments.append(rng.uniform(first, window))
    presses = [(at, rng.choice(PRESSES)) for at in moments]
    env = dict(os.environ, TMPDIR=tmp)
    env.pop("ZORBEK_LOG", None)
    sent = []
    before_main = False
    spawned = time.monotonic()
    after_report = opening == "report"
    proc = subprocess.Popen(run_args(binary, "jsonl" if after_report else "json"), cwd=project, env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE if after_report else subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    start = spawned
    if opening == "main":
        while not main_has_begun(proc.pid) and proc.poll() is None:
            time.sleep(0.0002)
        start = time.monotonic()
    elif after_report:
        read_until_run_finished(proc.stdout)
        start = time.monotonic()
    for at, sig in presses:
        delay = start + at / 1000 - time.monotonic()
        if delay > 0:
            time.sleep(delay)
        if proc.poll() is not None:
            break
        if not sent:
            before_main = not main_has_begun(proc.pid)
        proc.send_signal(sig)
        sent.append((round((time.monotonic() - start) * 1000, 1), signal.Signals(sig).name))
    if after_report:
        proc.stdout.read()
    try:
        code = proc.wait(timeout=RUN_SECONDS)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        code = None
    return code, sent, before_main, round((time.monotonic() - spawned) * 1000)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("binary")
    parser.add_argument("runs", nargs="?", type=int, default=200)
    parser.add_argument("--window", type=float, default=200.0, help="milliseconds over which presses fall")
    parser.add_argument("--seed", type=int, default=None)
    opening = parser.add_mutually_exclusive_group()
    opening.add_argument("--from-spawn", action="store_true", help="open the window at the spawn")
    opening.add_argument("--after-report", action="store_true", help="open the window once run_finished is read")
    parser.add_argument("--verbose", action="store_true", help="one line per run")
    options = parser.parse_args()
    binary = os.path.abspath(options.binary)
    seed = options.seed if options.seed is not None else random.randrange(1 << 30)
    rng = random.Random(seed)

    opening_name = "spawn" if options.from_spawn else "report" if options.after_report else "main"
    work = tempfile.mkdtemp(prefix="zorbek-interrupt-stress-")
    codes = collections.Counter()
    deaths = collections.Counter()
    loader_deaths = 0
    unmarked_total = 0
    marked_left = 0
    hung = 0
    two_press_runs = 0
    elapsed = []
    try:
        project = os.path.join(work, "project")
        make_project(project)
        for i in range(options.runs):
            tmp = os.path.join(work, f"tmp-{i}")
            os.mkdir(tmp, 0o700)
            code, sent, before_main, ms = one_run(binary, project, tmp, rng, options.window, opening_name)
            elapsed.append(ms)
            two_press_runs += len(sent) == 2
            unmarked, left = roots_left(tmp)
            unmarked_total += len(unmarked)
            marked_left += len(left) - len(unmarked)
            if code is None:
                hung += 1
                codes["hung"] += 1
            elif code < 0 and before_main:
                loader_deaths += 1
                codes[f"killed by {signal.Signals(-code).name} before main"] += 1
            elif code < 0:
                deaths[signal.Signals(-code).name] += 1
                codes[f"killed by {signal.Signals(-code).name}"] += 1
            else:
                codes[code] += 1
            odd = code is None or (code < 0 and not before_main) or unmarked
            if options.verbose or odd:
                print(f"run {i + 1}: exit {code}, presses {sent}" + (" (before main)" if before_main else "")
                      + f", {ms} ms"
                      + (f", unmarked roots {unmarked}" if unmarked else "")
                      + (f", roots left {left}" if left and not unmarked else ""), flush=True)
            shutil.rmtree(tmp, ignore_errors=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    elapsed.sort()
    opened = {"spawn": "the spawn", "main": "main's start", "report": "the report's end"}[opening_name]
    print(f"{options.runs} runs (seed {seed}), presses over the first {options.window:.0f} ms from {opened}, "
          f"{two_press_runs} runs given two presses; a run took {elapsed[len(elapsed) // 2]} ms (median), "
          f"{elapsed[-1]} ms at most")
    print("exit codes: " + ", ".join(f"{code}: {count}" for code, count in
                                     sorted(codes.items(), key=lambda item: str(item[0]))))
    print(f"signal deaths: {sum(deaths.values())}"
          + (" (" + ", ".join(f"{name}: {n}" for name, n in sorted(deaths.items())) + ")" if deaths else ""))
    if options.from_spawn:
        print(f"signal deaths of a first press sent before main had begun (the loader's): {loader_deaths}")
    print(f"unmarked roots: {unmarked_total}; marked roots left for the next janitor: {marked_left}; "
          f"hung runs: {hung}")
    return 0 if not deaths and not unmarked_total and not hung else 1


if __name__ == "__main__":
    sys.exit(main())
