"""Passes on the original source and fails every mutant. The mutant of
app.misbehave() hangs the first time it runs (after telling the harness),
and fails at once when it runs again, in the resumed run."""
import os
import sys
import time

import app

if app.LIMIT != 3:
    sys.exit(1)
if app.misbehave():
    marker = os.path.join(os.environ["E2E_SIGNAL_DIR"], "mutant-started")
    if not os.path.exists(marker):
        with open(marker, "w", encoding="utf-8"):
            pass
        time.sleep(600)
    sys.exit(1)
