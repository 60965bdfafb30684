"""Passes on the original source and fails every mutant. The first time the
mutant of app.misbehave() runs, a writer is killed inside its transaction on
the run's session database (SESSION_DB), as zorbek would be if it were
killed while recording a result: part of the transaction is already in the
write-ahead log, uncommitted. The mutant then tells the harness, which kills
zorbek, and hangs; when it runs again, in the resumed run, it fails at once."""
import os
import signal
import sqlite3
import sys
import time

import app


def write_and_die(database):
    connection = sqlite3.connect(database, isolation_level=None, timeout=5)
    # A cache far too small for the writes, so SQLite spills them before the
    # commit that never comes.
    connection.execute("PRAGMA cache_size=10")
    connection.execute("BEGIN IMMEDIATE")
    connection.execute("UPDATE runs SET complete = 1, finished = 1")
    connection.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO diagnostics(run_id, mutant_id, level, code, message) "
        "SELECT 'run', 'mutant', 'warning', 'test.note', hex(randomblob(600)) FROM n")
    os.kill(os.getpid(), signal.SIGKILL)


def kill_a_writer(database):
    child = os.fork()
    if child == 0:
        try:
            write_and_die(database)
        finally:
            os._exit(1)
    _, status = os.waitpid(child, 0)
    if not os.WIFSIGNALED(status) or os.WTERMSIG(status) != signal.SIGKILL:
        sys.exit(3)


if app.LIMIT != 3:
    sys.exit(1)
if app.misbehave():
    marker = os.path.join(os.environ["E2E_SIGNAL_DIR"], "mutant-started")
    if not os.path.exists(marker):
        kill_a_writer(os.environ["SESSION_DB"])
        with open(marker, "w", encoding="utf-8"):
            pass
        time.sleep(600)
    sys.exit(1)
