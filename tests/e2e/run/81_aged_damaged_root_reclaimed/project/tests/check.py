"""Checks calc."""
import sys

import calc

ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
sys.exit(0 if ok else 1)
