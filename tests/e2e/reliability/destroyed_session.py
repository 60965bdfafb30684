#!/usr/bin/env python3
"""A session destroyed while its run is busy.

Usage: destroyed_session.py BINARY

The run works through the fixture with one worker and a session; its third
mutant's test waits. The driver then destroys the
session as a test of the project could: it renames a file of garbage over the
session's path, or overwrites the page images of every frame in its
write-ahead log. Released, the run goes on and writes its last result and its
finish into what it still holds, so nothing it does fails. At its end it
must find that its session is lost: exit code 2, a report whose summary says
exit code 2 and incomplete, and a diagnostic that carries the session code of
the case and names the session's path. Before, such a run ended with exit code
0, complete, and the next --resume refused the file."""
import json
import os
import sys

import harness

GARBAGE = 0xA5
WAL_HEADER = 32
FRAME_HEADER = 24


def rename_garbage_over(session):
    garbage = session + ".garbage"
    with open(garbage, "wb") as f:
        f.write(bytes([GARBAGE]) * 8192)
    os.rename(garbage, session)


def overwrite_log_frames(session):
    log = session + "-wal"
    with open(session, "rb") as f:
        header = f.read(100)
    page_size = int.from_bytes(header[16:18], "big") or 65536
    size = os.path.getsize(log)
    with open(log, "r+b") as f:
        offset = WAL_HEADER
        while offset + FRAME_HEADER + page_size <= size:
            f.seek(offset + FRAME_HEADER)
            f.write(bytes([GARBAGE]) * page_size)
            offset += FRAME_HEADER + page_size


CASES = [
    ("garbage renamed over the session", rename_garbage_over, "session.replaced"),
    ("the log's frames overwritten", overwrite_log_frames, "session.damaged"),
]


def case_failures(binary, name, destroy, code):
    failures = []
    with harness.Workspace(binary) as ws:
        session = os.path.join(ws.tmp, "session.db")
        hold = os.path.join(ws.tmp, "hold")
        os.mkdir(hold)
        env = dict(ws.env, RELIAB_HOLD=hold)
        run = ws.start(ws.args("--session", session, jobs=1), env)
        try:
            harness.wait_until(lambda: os.path.exists(os.path.join(hold, "held")) or run.proc.poll() is not None,
                               "the run's held test")
            if run.proc.poll() is None:
                destroy(session)
        finally:
            with open(os.path.join(hold, "release"), "w", encoding="utf-8"):
                pass
            run.wait()
        if run.code != 2:
            failures.append(f"{name}: exit code {run.code}, expected 2; stderr: {run.stderr}")
        try:
            summary = run.report().get("summary", {})
            if summary.get("exit_code") != 2 or summary.get("complete") is not False:
                failures.append(f"{name}: the report's summary says exit code {summary.get('exit_code')!r}, "
                                f"complete {summary.get('complete')!r}")
        except (ValueError, AttributeError):
            failures.append(f"{name}: the run's stdout is not a report; stderr: {run.stderr}")
        diagnostics = []
        for line in harness.stderr_lines(run.stderr):
            try:
                diagnostics.append(json.loads(line))
            except ValueError:
                diagnostics.append({"message": line})
        # A failure met while finishing is reported with its own code
        # leading its message.
        if not any((d.get("code") == code or d.get("message", "").startswith(code + ": "))
                   and session in d.get("message", "") for d in diagnostics):
            failures.append(f"{name}: no diagnostic {code!r} naming {session}; stderr: {run.stderr}")
        failures.extend(f"{name}: after the run: {leftover}" for leftover in ws.wait_for_test_processes())
    return failures


def body(binary):
    failures = []
    for name, destroy, code in CASES:
        failures.extend(case_failures(binary, name, destroy, code))
    return failures


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: destroyed_session.py BINARY")
        sys.exit(2)
    sys.exit(harness.main_guard(lambda: body(sys.argv[1])))
