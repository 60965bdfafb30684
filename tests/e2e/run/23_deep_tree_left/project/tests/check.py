"""Checks calc and leaves a tree 200 directories deep in its copy, deeper
than a worker's reset and the owned-workspace measurement walk."""
import os
import sys

import calc

path = "deep"
for _ in range(200):
    path = os.path.join(path, "d")
os.makedirs(path, exist_ok=True)
ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
sys.exit(0 if ok else 1)
