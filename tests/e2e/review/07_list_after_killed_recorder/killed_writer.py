#!/usr/bin/env python3
"""Leaves a SQLite database as a writer killed inside its transaction leaves it.

Usage: killed_writer.py [--hot-journal] DATABASE STATEMENT...

A child process opens DATABASE in the file's own journal mode, begins an
immediate transaction and runs each STATEMENT with a page cache far too small
for them, so SQLite has already spilled part of the transaction: into the file
itself, with the pages it replaced in a hot journal beside it, or as
uncommitted frames of the write-ahead log. The child is then killed with
SIGKILL before it commits. Exits 1 unless it died that way, or, with
--hot-journal, unless a read-only connection then refuses the file for the
journal only a connection that may write can play back.
"""
import os
import signal
import sqlite3
import sys
import urllib.parse


def write_and_die(database, statements):
    try:
        connection = sqlite3.connect(database, isolation_level=None, timeout=5)
        connection.execute("PRAGMA cache_size=10")
        connection.execute("BEGIN IMMEDIATE")
        for statement in statements:
            connection.execute(statement)
    except sqlite3.Error as error:
        print(f"the writer failed before it was killed: {error}", file=sys.stderr)
        os._exit(1)
    os.kill(os.getpid(), signal.SIGKILL)


def refused_for_hot_journal(database):
    uri = "file:" + urllib.parse.quote(os.path.abspath(database)) + "?mode=ro"
    try:
        sqlite3.connect(uri, uri=True).execute("SELECT count(*) FROM sqlite_schema").fetchall()
    except sqlite3.OperationalError as error:
        return "readonly" in str(error)
    return False


def main():
    arguments = sys.argv[1:]
    hot_journal = arguments[:1] == ["--hot-journal"]
    if hot_journal:
        arguments = arguments[1:]
    if len(arguments) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    database, statements = arguments[0], arguments[1:]
    child = os.fork()
    if child == 0:
        write_and_die(database, statements)
    _, status = os.waitpid(child, 0)
    if not os.WIFSIGNALED(status) or os.WTERMSIG(status) != signal.SIGKILL:
        print(f"the writer was not killed (status {status})", file=sys.stderr)
        return 1
    if hot_journal and not refused_for_hot_journal(database):
        print("no hot journal was left", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
