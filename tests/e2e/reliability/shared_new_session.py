#!/usr/bin/env python3
"""Several runs started together on one new session database.

Usage: shared_new_session.py BINARY

Eight runs of the fixture start at once on one session file that does not
exist yet, for a few rounds. A run holds its session alone until it ends, so
the others wait for it a while: each run either completes its work with its
run recorded, or is refused with the one diagnostic "session.open" saying
the session is in use by another run. None may judge the file while another
run is still making it ("not a zorbek session database", a malformed file),
and the database holds exactly the runs that completed."""
import json
import os
import sys

import harness

ROUNDS = 3
RUNS = 8
IN_USE = ("session.open", "failed to open SQLite session: the session database is in use by another process "
          "(a zorbek run using this session, or any program that has the file open); "
          "run again once that process has closed it")


def refused_as_in_use(run):
    lines = harness.stderr_lines(run.stderr)
    if run.code != 2 or len(lines) != 1:
        return False
    try:
        diagnostic = json.loads(lines[0])
    except ValueError:
        return False
    return (diagnostic.get("code"), diagnostic.get("message")) == IN_USE


def body(binary):
    failures = []
    with harness.Workspace(binary) as ws:
        for round_number in range(ROUNDS):
            session = os.path.join(ws.tmp, f"session{round_number}.db")
            runs = [ws.start(ws.args("--session", session, jobs=1)) for _ in range(RUNS)]
            completed = 0
            for index, run in enumerate(runs):
                run.wait()
                if refused_as_in_use(run):
                    continue
                try:
                    summary = run.report().get("summary", {})
                except (ValueError, AttributeError):
                    summary = {}
                if summary.get("complete") and summary.get("counts", {}).get("not_run") == 0:
                    completed += 1
                    continue
                failures.append(f"round {round_number}, run {index} neither completed nor was refused as in use: "
                                + run.describe())
            stored = harness.read_database(session)
            finished = [row for row in (stored["runs"] if stored else []) if row[3:5] == (1, 1)]
            if completed == 0:
                failures.append(f"round {round_number}: no run completed")
            if len(finished) != completed or stored is None or len(stored["runs"]) != completed:
                failures.append(f"round {round_number}: {completed} runs completed, the database holds "
                                f"{stored['runs'] if stored else None!r}")
        failures.extend(f"after the runs: {leftover}" for leftover in ws.wait_for_test_processes())
    return failures


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: shared_new_session.py BINARY")
        sys.exit(2)
    sys.exit(harness.main_guard(lambda: body(sys.argv[1])))
