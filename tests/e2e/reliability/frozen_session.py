#!/usr/bin/env python3
"""A session whose files are made unwritable while its run is busy.

Usage: frozen_session.py BINARY

The run works through the fixture with one worker and a session; its third
mutant's test waits. The driver then makes the session database and every
companion file beside it immutable (chattr +i) and lets the test go on. The
run's next writes to its session fail; the run must end as a run whose
session failed, with its report, never killed by a signal (a write-ahead-log
index mapped from a file that can no longer be written ends a process with
SIGBUS). Skipped where files cannot be made immutable."""
import os
import shutil
import subprocess
import sys
import tempfile

import harness

COMPANIONS = ("", "-wal", "-shm", "-journal")


def chattr(flag, paths):
    return subprocess.run(["chattr", flag, *paths], capture_output=True).returncode == 0


def can_freeze():
    if shutil.which("chattr") is None:
        return False
    with tempfile.TemporaryDirectory(prefix="zorbek-reliab-") as directory:
        probe = os.path.join(directory, "probe")
        open(probe, "w", encoding="utf-8").close()
        frozen = chattr("+i", [probe])
        chattr("-i", [probe])
        return frozen


def body(binary):
    failures = []
    with harness.Workspace(binary) as ws:
        session = os.path.join(ws.tmp, "session.db")
        hold = os.path.join(ws.tmp, "hold")
        os.mkdir(hold)
        env = dict(ws.env, RELIAB_HOLD=hold)
        run = ws.start(ws.args("--session", session, jobs=1), env)
        frozen = []
        try:
            harness.wait_until(lambda: os.path.exists(os.path.join(hold, "held")) or run.proc.poll() is not None,
                               "the run's held test")
            frozen = [session + suffix for suffix in COMPANIONS if os.path.exists(session + suffix)]
            if not chattr("+i", frozen):
                failures.append(f"chattr +i failed on {frozen!r}")
        finally:
            with open(os.path.join(hold, "release"), "w", encoding="utf-8"):
                pass
            run.wait()
            chattr("-i", frozen)
        if run.code is None or run.code < 0:
            failures.append(f"the run was killed by signal {-run.code if run.code else None}: " + run.describe())
        elif run.code != 2:
            failures.append(f"the run's exit code is {run.code}, expected 2: " + run.describe())
        else:
            try:
                summary = run.report().get("summary", {})
                if summary.get("exit_code") != 2:
                    failures.append(f"the report's exit code is {summary.get('exit_code')!r}: " + run.describe())
            except (ValueError, AttributeError):
                failures.append("the run's stdout is not a report: " + run.describe())
        failures.extend(f"after the run: {leftover}" for leftover in ws.wait_for_test_processes())
    return failures


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: frozen_session.py BINARY")
        sys.exit(2)
    if not can_freeze():
        print("skipped: files cannot be made immutable here")
        sys.exit(harness.SKIP)
    sys.exit(harness.main_guard(lambda: body(sys.argv[1])))
