"""The reliability fixture's test command: passes on the original source and
kills some of its mutants (the others survive).

Every start appends one line, "<sha256 of app.py> <monotonic seconds>", to the
file that RELIAB_STARTS names, so the driver can tell which mutant ran, and
how often. With RELIAB_HOLD set to a folder, the third mutant start (and any
later one) writes "held" there and waits until "release" appears, keeping its
run busy while the driver looks at the session database."""
import hashlib
import os
import sys
import time

import app

HOLD_AT_MUTANT_START = 3
HOLD_POLL_SECONDS = 0.05
# Only bounds a driver that never releases; the driver releases far earlier.
HOLD_LIMIT_SECONDS = 900


def record_start():
    with open(app.__file__, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    starts = os.environ.get("RELIAB_STARTS")
    if starts:
        fd = os.open(starts, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o644)
        try:
            os.write(fd, f"{digest} {time.monotonic():.6f}\n".encode())
        finally:
            os.close(fd)
    return digest, starts


def hold_if_asked(digest, starts):
    hold = os.environ.get("RELIAB_HOLD")
    if not hold or not starts or digest == os.environ.get("RELIAB_ORIGINAL"):
        return
    with open(starts, encoding="utf-8") as f:
        mutant_starts = sum(1 for line in f if line.split()[0] != os.environ.get("RELIAB_ORIGINAL"))
    if mutant_starts < HOLD_AT_MUTANT_START:
        return
    with open(os.path.join(hold, "held"), "w", encoding="utf-8"):
        pass
    deadline = time.monotonic() + HOLD_LIMIT_SECONDS
    while not os.path.exists(os.path.join(hold, "release")) and time.monotonic() < deadline:
        time.sleep(HOLD_POLL_SECONDS)


def main():
    digest, starts = record_start()
    hold_if_asked(digest, starts)
    # Each test takes a little while, so a kill lands among running tests.
    time.sleep(0.05)
    ok = (app.clamp(5, 0, 10) == 5 and app.clamp(-1, 0, 10) == 0 and app.clamp(11, 0, 10) == 10
          and app.total([1, 2, 3]) == 6 and app.mean([2, 4]) == 3 and app.sign(4) == 1
          and app.sign(-4) == -1 and app.sign(0) == 0 and app.both(True, False) is False)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
