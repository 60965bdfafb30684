"""Checks calc. With "plant" the check first has the control files of the
run root its copy lies in replaced by links and a FIFO (the case's planter
does it from outside, since the test itself may not see the run root), and
waits until they are there. Nothing may follow them."""
import os
import sys
import time

import calc


def ask_for_links():
    signals = os.environ["E2E_SIGNAL_DIR"]
    request = os.path.join(signals, "copy")
    with open(request + ".tmp", "w", encoding="utf-8") as f:
        f.write(os.environ["ZORBEK_WORKER_ROOT"])
    os.rename(request + ".tmp", request)
    deadline = time.monotonic() + 60
    while not os.path.exists(os.path.join(signals, "planted")):
        if time.monotonic() > deadline:
            sys.exit("the links were not planted")
        time.sleep(0.05)


flag = os.path.join(os.environ["E2E_SIGNAL_DIR"], "asked")
if sys.argv[1:] == ["plant"] and not os.path.exists(flag):
    open(flag, "w", encoding="utf-8").close()
    ask_for_links()
ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
sys.exit(0 if ok else 1)
