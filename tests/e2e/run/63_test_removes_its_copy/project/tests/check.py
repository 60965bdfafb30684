"""Checks calc; every mutant's test then deletes its own copy."""
import os
import shutil
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src"))
import calc  # noqa: E402

ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
if os.environ.get("ZORBEK_MUTANT_ID"):
    shutil.rmtree(os.environ["ZORBEK_WORKER_ROOT"])
sys.exit(0 if ok else 1)
