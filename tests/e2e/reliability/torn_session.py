#!/usr/bin/env python3
"""Damaged session files.

Usage: torn_session.py BINARY

A short run makes a real session database (an incomplete run with a few
stored results). Each case then damages a copy of that file and resumes from
it: a torn or overwritten file must end the run with exit code 2 and exactly
one diagnostic line on stderr that names the damage, leave the file as it
was, and run no mutant. A zero-length file is what a new database looks like
before its first write, so a run on one starts fresh and makes it a session.
"""
import json
import os
import sqlite3
import sys

import harness

BUDGET = "3"
GARBAGE = 0xA5
MALFORMED = "database disk image is malformed"


def table_page(path, table):
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True)
    try:
        page_size = connection.execute("PRAGMA page_size").fetchone()[0]
        root = connection.execute("SELECT rootpage FROM sqlite_schema WHERE name=?", (table,)).fetchone()[0]
    finally:
        connection.close()
    return (root - 1) * page_size, page_size


def overwrite(data, offset, length, byte):
    return data[:offset] + bytes([byte]) * length + data[offset + length:]


def cases(data, path):
    runs_offset, page_size = table_page(path, "runs")
    if len(data) < 4 * page_size:
        raise ValueError(f"the session file is too small to damage page by page: {len(data)} bytes")
    return [
        # (name, damaged bytes, expected diagnostic code, text the message holds)
        ("torn inside the header", data[:50], "session.open", MALFORMED),
        ("only the first page", data[:page_size], "session.open", MALFORMED),
        ("torn in the middle of a page", data[:len(data) // 2 + 123], "session.open", MALFORMED),
        ("schema page overwritten", overwrite(data, 100, page_size - 100, GARBAGE), "session.open", MALFORMED),
        # Damage past the schema is found by the integrity check at open,
        # before anything could write to the file.
        ("runs table page overwritten", overwrite(data, runs_offset, page_size, GARBAGE), "session.open",
         MALFORMED),
        ("runs table page zeroed", overwrite(data, runs_offset, page_size, 0), "session.open", MALFORMED),
        ("not a database", b"not a session database\n" * 200, "session.open", "file is not a database"),
    ]


def damaged_failures(ws, name, blob, code, text):
    folder = os.path.join(ws.tmp, "case-" + name.replace(" ", "-"))
    os.mkdir(folder)
    session = os.path.join(folder, "session.db")
    with open(session, "wb") as f:
        f.write(blob)
    starts_before = len(ws.starts_log())
    run = ws.run(ws.args("--session", session, "--resume", "--max-mutants", BUDGET))
    failures = []
    if run.code != 2:
        failures.append(f"exit code {run.code}, expected 2")
    lines = harness.stderr_lines(run.stderr)
    if len(lines) != 1:
        failures.append(f"{len(lines)} stderr lines, expected one")
    else:
        try:
            diagnostic = json.loads(lines[0])
        except ValueError:
            diagnostic = {}
        if diagnostic.get("code") != code or text not in diagnostic.get("message", ""):
            failures.append(f"the diagnostic should have code {code!r} and name {text!r}: {lines[0]}")
    with open(session, "rb") as f:
        if f.read() != blob:
            failures.append("the damaged file was changed")
    ran = [d for d, _ in ws.starts_log()[starts_before:] if d not in (None, ws.original)]
    if ran:
        failures.append(f"{len(ran)} mutant tests ran")
    return [f"{name}: {failure}" for failure in failures] + ([f"--- {name}: " + run.describe()] if failures else [])


def zero_length_failures(ws, expected_code):
    session = os.path.join(ws.tmp, "empty.db")
    open(session, "wb").close()
    run = ws.run(ws.args("--session", session, "--resume", "--max-mutants", BUDGET))
    failures = []
    try:
        resume = run.report()["run"].get("resume")
    except (ValueError, KeyError, TypeError):
        resume = "no report"
    if run.code != expected_code or resume != {"status": "fresh", "reason": "no_prior_run"}:
        failures.append(f"zero-length file: exit code {run.code} and resume {resume!r}, expected "
                        f"{expected_code} and a fresh start")
    content = harness.read_database(session)
    if not content or len(content["runs"]) != 1:
        failures.append(f"zero-length file: it should now hold the one run: {content!r}")
    if failures:
        failures.append("--- zero-length file: " + run.describe())
    return failures


def body(binary):
    with harness.Workspace(binary) as ws:
        valid = os.path.join(ws.tmp, "valid.db")
        made = ws.run(ws.args("--session", valid, "--max-mutants", BUDGET))
        stored = harness.stored_results(valid)
        if len(stored) != int(BUDGET):
            return [f"making the session stored {len(stored)} results, expected {BUDGET}: " + made.describe()]
        with open(valid, "rb") as f:
            data = f.read()
        failures = []
        for name, blob, code, text in cases(data, valid):
            failures.extend(damaged_failures(ws, name, blob, code, text))
        failures.extend(zero_length_failures(ws, made.code))
        failures.extend(ws.wait_for_test_processes())
        return failures


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: torn_session.py BINARY")
        sys.exit(2)
    sys.exit(harness.main_guard(lambda: body(sys.argv[1])))
