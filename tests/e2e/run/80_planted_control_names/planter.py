"""Plants links in the run root of the test that asks for it, from outside
the test's view: the test names its copy in "copy" under the signal folder,
this walks up from there to the run root, replaces the lease and the
heartbeat with links to the project's victim.txt, the cleanup-ready marker
with a link to the project folder and the retain marker with a FIFO, then
answers with "planted". Gives up after two minutes so it never outlives the
case."""
import os
import sys
import time


def run_root(path):
    while not os.path.lexists(os.path.join(path, ".zorbek-lease.json")):
        parent = os.path.dirname(path)
        if parent == path:
            sys.exit("no run root above the copy")
        path = parent
    return path


def plant(root, project):
    for name, target in ((".zorbek-lease.json", "victim.txt"), (".zorbek-heartbeat.json", "victim.txt"),
                         (".zorbek-cleanup-ready.json", "")):
        at = os.path.join(root, name)
        if os.path.lexists(at):
            os.unlink(at)
        os.symlink(os.path.join(project, target), at)
    os.mkfifo(os.path.join(root, ".zorbek-retain.json"))


signals, project = sys.argv[1:]
request = os.path.join(signals, "copy")
deadline = time.monotonic() + 120
while not os.path.exists(request):
    if time.monotonic() > deadline:
        sys.exit("no test asked for the links")
    time.sleep(0.05)
with open(request, encoding="utf-8") as f:
    copy = f.read()
plant(run_root(copy), project)
open(os.path.join(signals, "planted.tmp"), "w", encoding="utf-8").close()
os.rename(os.path.join(signals, "planted.tmp"), os.path.join(signals, "planted"))
