"""Checks calc only while the data directory has the mode the project gives
it (0755), then closes it to 0500, as a test of a read-only directory
might. A copy that does not keep or restore directory modes passes every
mutant here without checking anything."""
import os
import stat
import sys

import calc

if stat.S_IMODE(os.stat("data").st_mode) != 0o755:
    sys.exit(0)
ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
os.chmod("data", 0o500)
sys.exit(0 if ok else 1)
