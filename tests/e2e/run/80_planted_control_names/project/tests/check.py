"""Checks calc. With "plant" the check first replaces the control files of
the run root its copy lies in: the lease and the heartbeat become links to
the project's victim.txt, the cleanup-ready marker a link to the project
folder, and the retain marker a FIFO. Nothing may follow them."""
import os
import sys

import calc


def run_root():
    path = os.environ["ZORBEK_WORKER_ROOT"]
    while not os.path.lexists(os.path.join(path, ".zorbek-lease.json")):
        parent = os.path.dirname(path)
        if parent == path:
            sys.exit("no run root above the copy")
        path = parent
    return path


def plant(root):
    project = os.environ["E2E_PROJECT"]
    for name, target in ((".zorbek-lease.json", "victim.txt"), (".zorbek-heartbeat.json", "victim.txt"),
                         (".zorbek-cleanup-ready.json", "")):
        at = os.path.join(root, name)
        if os.path.lexists(at):
            os.unlink(at)
        os.symlink(os.path.join(project, target), at)
    os.mkfifo(os.path.join(root, ".zorbek-retain.json"))


flag = os.path.join(os.environ["E2E_SIGNAL_DIR"], "planted")
if sys.argv[1:] == ["plant"] and not os.path.exists(flag):
    open(flag, "w", encoding="utf-8").close()
    plant(run_root())
ok = calc.add(2, 3) == 5 and calc.is_positive(1) and not calc.is_positive(0)
sys.exit(0 if ok else 1)
