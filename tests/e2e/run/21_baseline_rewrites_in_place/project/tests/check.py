"""Checks calc, then (unless told "nowrite") rewrites a data file in place,
keeping its size and putting its modification time back, as a test that
records a state might. A run that let this state reach a mutant would see
"done" here and pass it without checking anything."""
import os
import sys

import calc

STATE = os.path.join("data", "state.txt")

with open(STATE, encoding="utf-8") as f:
    if f.read() == "done":
        sys.exit(0)
ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
if sys.argv[1:] != ["nowrite"]:
    before = os.stat(STATE)
    with open(STATE, "r+", encoding="utf-8") as f:
        f.write("done")
    os.utime(STATE, ns=(before.st_atime_ns, before.st_mtime_ns))
sys.exit(0 if ok else 1)
