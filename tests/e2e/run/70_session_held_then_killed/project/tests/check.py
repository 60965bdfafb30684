"""Passes on the original source and fails every mutant. The first time the
mutant of app.misbehave() runs, another process tries to write into the run's
session database (SESSION_DB) and must be refused, since a run holds its
session alone; the mutant then tells the harness, which kills zorbek, and
hangs. When it runs again, in the resumed run, it fails at once."""
import os
import signal
import sqlite3
import sys
import time

import app


def try_to_write(database):
    connection = sqlite3.connect(database, isolation_level=None, timeout=0.5)
    try:
        connection.execute("BEGIN IMMEDIATE")
        connection.execute("UPDATE runs SET complete = 1, finished = 1")
    except sqlite3.OperationalError as error:
        os._exit(4 if "locked" in str(error) else 5)
    os.kill(os.getpid(), signal.SIGKILL)


def a_writer_is_refused(database):
    child = os.fork()
    if child == 0:
        try:
            try_to_write(database)
        finally:
            os._exit(1)
    _, status = os.waitpid(child, 0)
    if not os.WIFEXITED(status) or os.WEXITSTATUS(status) != 4:
        sys.exit(3)


if app.LIMIT != 3:
    sys.exit(1)
if app.misbehave():
    marker = os.path.join(os.environ["E2E_SIGNAL_DIR"], "mutant-started")
    if not os.path.exists(marker):
        a_writer_is_refused(os.environ["SESSION_DB"])
        with open(marker, "w", encoding="utf-8"):
            pass
        time.sleep(600)
    sys.exit(1)
