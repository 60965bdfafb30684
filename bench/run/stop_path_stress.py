#!/usr/bin/env python3
"""Stress of the stop path: the 20,000-file project of the stop-path e2e
cases, stopped by its total timeout, RUNS times in a row while every core is
kept busy by as many busy-loop processes. Counts the runs that gave exit code
4, a whole JSON report (every counted mutant listed, run_finished last with
exit_code 4), no failure line on standard error and no run root left behind
unless it is marked cleanup-ready for the next run's janitor.

Usage: stop_path_stress.py BINARY [RUNS] [TOTAL_TIMEOUT]
Not part of CI: it takes minutes.
"""
import importlib.util
import multiprocessing
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location(
    "stop_path", os.path.join(HERE, "..", "..", "tests", "e2e", "run", "stop_path.py"))
stop_path = importlib.util.module_from_spec(spec)
spec.loader.exec_module(stop_path)


def left_roots(case):
    """The run roots a run left in its managed workspace root: all of them,
    and those marked cleanup-ready for the next run's janitor."""
    managed = os.path.join(case.tmp, stop_path.MANAGED_ROOT)
    if not os.path.isdir(managed):
        return 0, 0
    names = [n for n in os.listdir(managed) if n.startswith(("run-", ".deleting-"))]
    marked = sum(os.path.exists(os.path.join(managed, n, stop_path.CLEANUP_READY)) for n in names)
    return len(names), marked


def busy_loop():
    while True:
        pass


def main():
    binary = os.path.abspath(sys.argv[1])
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 20
    timeout = sys.argv[3] if len(sys.argv) > 3 else "15s"
    cores = os.cpu_count() or 2
    burners = [multiprocessing.Process(target=busy_loop, daemon=True) for _ in range(cores)]
    for burner in burners:
        burner.start()
    work = tempfile.mkdtemp(prefix="zorbek-stop-stress-")
    good = 0
    try:
        project = os.path.join(work, "project")
        stop_path.make_project(project, stop_path.DATA_FILES)
        for i in range(runs):
            case = stop_path.Case(binary, os.path.join(work, f"run-{i}"))
            case.project = project
            start = time.monotonic()
            proc = subprocess.run(case.run_args("json", "--total-timeout", timeout, "--mutant-timeout", "60s"),
                                  cwd=project, env=case.env(), capture_output=True, text=True,
                                  timeout=stop_path.RUN_SECONDS)
            elapsed = time.monotonic() - start
            case.check(proc.returncode == 4, f"exit code {proc.returncode}: {proc.stderr[-300:]!r}")
            case.check_report("json", proc.stdout, 4)
            case.check_no_failure_line(proc.stderr)
            case.check_roots()
            left, marked = left_roots(case)
            good += not case.errors
            print(f"run {i + 1}: {'ok' if not case.errors else 'FAILED'} in {elapsed:.1f} s, exit code "
                  f"{proc.returncode}, {left} run roots left ({marked} marked for the janitor)"
                  + "".join(f"\n  {e}" for e in case.errors), flush=True)
    finally:
        for burner in burners:
            burner.terminate()
        shutil.rmtree(work, ignore_errors=True)
    print(f"{good} of {runs} runs gave exit code 4 and a whole report, leaving only roots marked for the janitor "
          f"({cores} cores kept busy)")
    return 0 if good == runs else 1


if __name__ == "__main__":
    sys.exit(main())
