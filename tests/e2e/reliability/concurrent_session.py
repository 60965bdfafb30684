#!/usr/bin/env python3
"""Two runs on one session database at once.

Usage: concurrent_session.py BINARY

The first run works through the fixture with one worker; its third mutant's
test waits, so the run holds its session while results are stored. A run
holds its session file alone until it ends. A second run with --resume and
the same configuration then waits a while for the session and is refused: it
must end with exit code 2 and the one diagnostic "session.open" saying the
session is in use by another run, and run no mutant. Released, the first run
finishes its work as if nothing had happened, and the database holds its run
alone."""
import json
import os
import sys

import harness

IN_USE = ("session.open", "failed to open SQLite session: the session database is in use by another process "
          "(a zorbek run using this session, or any program that has the file open); "
          "run again once that process has closed it")


def body(binary):
    failures = []
    with harness.Workspace(binary) as ws:
        session = os.path.join(ws.tmp, "session.db")
        hold = os.path.join(ws.tmp, "hold")
        os.mkdir(hold)
        env = dict(ws.env, RELIAB_HOLD=hold)
        args = ws.args("--session", session, "--resume", jobs=1)
        first = ws.start(args, env)
        try:
            harness.wait_until(lambda: os.path.exists(os.path.join(hold, "held")) or first.proc.poll() is not None,
                               "the first run's held test")
            if first.proc.poll() is not None:
                first.wait()
                return ["the first run ended before its third mutant was held: " + first.describe()]
            starts_before = ws.starts_log()

            second = ws.run(args, env)
            lines = harness.stderr_lines(second.stderr)
            if second.code != 2:
                failures.append(f"the second run's exit code is {second.code}, expected 2")
            diagnostic = None
            if len(lines) != 1:
                failures.append(f"the second run wrote {len(lines)} stderr lines, expected one")
            else:
                try:
                    diagnostic = json.loads(lines[0])
                except ValueError:
                    failures.append("the second run's stderr line is not JSON")
            if diagnostic is not None and (diagnostic.get("code"), diagnostic.get("message")) != IN_USE:
                failures.append(f"the second run's diagnostic is {diagnostic!r}, expected {IN_USE!r}")
            new_mutant_starts = [d for d, _ in ws.starts_log()[len(starts_before):] if d not in (None, ws.original)]
            if new_mutant_starts:
                failures.append(f"the second run started {len(new_mutant_starts)} mutant tests")
            if failures:
                failures.append("--- second run: " + second.describe())
        finally:
            with open(os.path.join(hold, "release"), "w", encoding="utf-8"):
                pass
            first.wait()

        final = harness.read_database(session)
        try:
            report = first.report()
            verdicts = harness.report_verdicts(report)
        except (ValueError, KeyError, TypeError):
            return failures + ["the first run's stdout is not a report: " + first.describe()]
        summary = report.get("summary", {})
        if not summary.get("complete") or summary.get("counts", {}).get("not_run") != 0:
            failures.append(f"the first run did not complete its work: {summary!r}")
        runs = final["runs"] if final else []
        if len(runs) != 1 or runs[0][3:5] != (1, 1):
            failures.append(f"the database should hold the first run, finished and complete: {runs!r}")
        stored = {row[1]: row[2] for row in final["results"]} if final else {}
        if stored != verdicts:
            failures.append(f"stored results {stored!r} differ from the first run's report {verdicts!r}")
        failures.extend(f"after both runs: {leftover}" for leftover in ws.wait_for_test_processes())
        if failures:
            failures.append("--- first run: " + first.describe())
    return failures


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: concurrent_session.py BINARY")
        sys.exit(2)
    sys.exit(harness.main_guard(lambda: body(sys.argv[1])))
