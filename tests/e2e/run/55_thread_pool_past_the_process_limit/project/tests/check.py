"""Passes on the original source; the mutant of app.misbehave() (False
becomes True) fails its assertion. Every run, baseline included, first
starts a pool of 300 threads in this one process, far more threads than
the 8 processes it is allowed."""
import threading
import time

import app

THREADS = 300
started = threading.Barrier(THREADS + 1)


def work():
    started.wait()
    time.sleep(0.2)


# Daemon threads: a thread the system refuses ends this process at once.
pool = [threading.Thread(target=work, daemon=True) for _ in range(THREADS)]
for thread in pool:
    thread.start()
started.wait()
for thread in pool:
    thread.join()

assert not app.misbehave(), "misbehave() must be False"
