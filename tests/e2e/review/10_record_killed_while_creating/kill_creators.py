#!/usr/bin/env python3
"""Kills `review record` at random points while it creates a new store.

Usage: kill_creators.py ZORBEK PLAN DIRECTORY

Each try starts a `review record` of one assessment on a new store in
DIRECTORY and kills it with SIGKILL after a random pause spread over the time
a whole record takes, then lists the store. The list must succeed (the kill
came before the file was made, or after its creation committed) or say that
the store holds no assessment and can be removed, and nothing else. Exits 1
on any other answer, or when no kill landed inside a creation after many
tries, since the check then proved nothing."""
import os
import random
import signal
import subprocess
import sys
import time

CANDIDATE = "m1_c38bc6a47d9acee27bc74a0100d83be66ee7ba1f34477e2d271cd8c816ca60e1"
NEVER_CREATED = ("invalid review input: review store holds no assessment: the command that created it stopped "
                 "before it finished; remove the file (and its \"-journal\" file, if there is one) and record again\n")
TRIES = 30
MAX_TRIES = 150


def record(zorbek, plan, store):
    return [zorbek, "review", "record", plan, "--store", store, "--candidate", CANDIDATE, "--assessment",
            "actionable", "--reason", "why", "--expected-revision", "0"]


def main():
    zorbek, plan, directory = sys.argv[1:4]
    started = time.monotonic()
    whole = subprocess.run(record(zorbek, plan, os.path.join(directory, "whole.db")), capture_output=True)
    span = time.monotonic() - started
    if whole.returncode != 0:
        print(f"a whole record failed: {whole.stderr!r}", file=sys.stderr)
        return 1
    left_empty = 0
    for attempt in range(MAX_TRIES):
        if attempt >= TRIES and left_empty > 0:
            break
        store = os.path.join(directory, f"store{attempt}.db")
        child = subprocess.Popen(record(zorbek, plan, store), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(random.uniform(0, span))
        child.send_signal(signal.SIGKILL)
        child.wait()
        listed = subprocess.run([zorbek, "review", "list", plan, "--store", store], capture_output=True, text=True)
        if listed.returncode == 0:
            continue
        if listed.returncode == 2 and listed.stderr == NEVER_CREATED:
            left_empty += 1
            continue
        print(f"try {attempt}: list of a store whose creator was killed exited {listed.returncode}: "
              f"{listed.stderr!r}", file=sys.stderr)
        return 1
    if left_empty == 0:
        print(f"no kill of {MAX_TRIES} landed inside a creation", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
