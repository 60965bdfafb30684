"""Checks calc, then leaves the data directory closed to everyone (mode
0000), as a test of an unreadable directory might forget to undo."""
import os
import sys

import calc

ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
os.chmod("data", 0)
sys.exit(0 if ok else 1)
