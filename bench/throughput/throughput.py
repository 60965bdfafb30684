#!/usr/bin/env python3
"""How close `zorbek run --jobs 8` comes to what the machine can do, and
how much of each worker's time is zorbek's own.

Generates a project with make_project.py and measures, in one run of this
script, so that the ratios are taken under the same load. The project is
the tree `--tree` names:

- ledger (the default): a package and its unittest suite (about 0.15 s of
  CPU per run) beside 120 further files;
- suite: about 1,000 files in about 60 folders, most of them small data
  files that its 16-test suite reads, as a parser's conformance suite does;
- wide: the ledger package and suite beside a generated tree of 10,000
  small files in 400 folders;
- equal: the ledger tree with its mutants in a copy of the package's module
  that no test imports: every mutant survives and each test is the plain
  suite, the same work for every mutant as for every reference run.

For each tree:

- reference: the same test command over 8 plain copies of the project with
  8 parallel slots and no zorbek, as many times as there are mutants, each
  run in a session of its own as a worker's test is (with scheduler
  autogroups, runs sharing the bench's session would share one group's
  slice of a busy machine: a starved reference), and cold as a worker's test
  is: with PYTHONDONTWRITEBYTECODE=1, as zorbek gives its tests, and no
  bytecode cache in the copies, so every run compiles the project's modules
  as every test inside a worker does; taken before the first --jobs 8 run
  and after each, their mean rate is the reference rate;
- --jobs 8: mutants per second over the "mutants" stage of the metrics file,
  against the mean of the two references beside the run (a load that drifts
  over the sitting moves both alike) and against the reference rate; against
  the references beside it again with the timed-out mutants'
  waits taken out (those mutants and the time their timeouts held the
  workers); and against an equal-work reference that also holds a slot for
  each runaway mutant as long as its timeout held a worker (a plain run of
  the unmutated suite never runs away); the workers' busy share of that
  stage (test processes running), and how the rest of each worker's time is
  spent;
- the idle and stolen shares of the bench's processors (/proc/stat) over
  each reference and each --jobs 8 run: a core left idle while every slot
  has work is time in which no test ran, and on a virtual machine the
  stolen share says how much of the processors the host took meanwhile;
- zorbek's own CPU per mutant at --jobs 8 and --jobs 1: the user and system
  time of everything but the test processes (below), over the whole run
  (start-up and cleanup included) and the mutants it reported; of it, that
  of zorbek's own process (all its threads), also from the first
  mutant_started to the last mutant_finished, and that of its helper
  processes (the init of each test's namespaces, the sentinel);
- zorbek's own time per mutant at --jobs 8 and --jobs 1, everything a worker
  spends outside its test processes: for each worker, from the start of one
  of its test processes to the start of its next less the first one's
  elapsed time (the process layer's debug lines), p50 and p95; and the
  same as a mean from the metrics file's mutant_stage;
- at --jobs 1 also the cycle between two mutant_finished events (stamped on
  arrival) less the test's own elapsed_ms, p50 and p95;
- the unmutated test inside a worker (the baseline's elapsed_ms) against the
  same command in a plain copy, interleaved run by run;
- start-up (launch to the first mutant_started) and cleanup (the last
  mutant_finished to the exit of zorbek);
- that every mutant's verdict is the same at --jobs 1 and --jobs 8, where a
  timeout at one and out_of_memory at the other count as one verdict (the
  mutant ran away, and the load decides which limit it meets first).

With --compare OTHER, a second zorbek binary (say, the build before a
change) runs the same tree in turn with the first, job count by job count
(first, other, first, other with --rounds 2, ...), between the same
references: before and after figures taken in one sitting.

The figures go to standard output with the core count and the load average.
Nothing here is a timed assertion: the exit code is non-zero only when a run
fails, the verdicts differ, or the metrics leave a worker's time unaccounted.

How the own CPU is taken. Every test command, in zorbek and in the
references alike, runs under a small probe (cpu_probe.c, built with the
system's C compiler at the start) that runs the command as its child and
records the command's time as wait4 reports it (exact, its reaped
descendants and its exit included) and its own time (getrusage); while the
command runs it rewrites the record every 10 ms with a sample (the
command's threads' exact run time from /proc), which stands for a test
stopped at its timeout. zorbek runs in a control group of its own of the
processor accounting controller (cgroup v1 cpuacct, where this script may
make one: zorbek's groups are in other hierarchies), whose usage is the time
of the whole tree however its processes end; without one, the tree's time is
that wait4 reports for zorbek, which holds only in part the time of tests
stopped with their namespace (the namespace's dying init reaps their
processes without counting them), and a run with a stopped test then has no
figure. zorbek's own process's time is read from /proc/PID/stat once it has
ended and before it is reaped (waitid with WNOWAIT: every thread, ended
ones too, not its children). The own CPU is the tree's less every probe's
record, less the probe's end (its exit and the write of its record, after
its last reading) once per record, calibrated over 20 runs of the probe
with a command that does nothing; the helper processes' share is that less
zorbek's process.

The error: zorbek's process is read in clock ticks (at most 2 ticks, 20 ms
at 100 Hz, over the whole run: 0.1 ms a mutant over 200 mutants); the
probe's end varies around its calibrated mean (printed) by a few tenths of
a ms a test on a loaded machine; what runs in the test's process before the
probe's exec (the last steps of the spawn) counts as the test's, as it
would without the probe (tens of microseconds); of a stopped test, what ran
after the probe's last sample (up to 10 ms of the command and the probe)
counts as zorbek's (the count of stopped tests is printed). The user and
system parts are the kernel's split of each exact total, sampled at the
clock tick: the total is exact, the split approximate. The probe costs each
test a fork and an exec more, in zorbek and in the references alike.
Without a C compiler, or with --no-probe, only zorbek's process is
measured.

With --load N, N busy loops run beside the whole bench, each in a session of
its own, as other users' work on a shared machine: the figures under a load
that the next run can repeat.

Usage: throughput.py --zorbek BUILD/zorbek [--smoke] [--tree ledger|suite|wide|equal] [--compare OTHER]
                     [--rounds N] [--workdir DIR] [--python P] [--cores N] [--load N] [--pairs N] [--no-probe]
"""

import argparse
import glob
import json
import os
import pathlib
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = pathlib.Path(__file__).resolve().parent
SLOTS = 8


def percentile(values, fraction):
    if not values:
        return 0.0
    ordered = sorted(values)
    index = min(len(ordered) - 1, int(fraction * (len(ordered) - 1) + 0.5))
    return ordered[index]


def test_env(python_path):
    """The environment of a plain run: what a worker's test gets that bears on
    its speed, the import path and no bytecode written."""
    env = dict(os.environ)
    env["PYTHONPATH"] = python_path
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


class Probe:
    """The probe (cpu_probe.c) built for this bench, and the time of its
    own end that no record of it holds, calibrated (microseconds)."""

    def __init__(self, path, residual):
        self.path = path
        self.residual = residual

    def command(self, directory, argv):
        directory.mkdir(parents=True, exist_ok=True)
        return [self.path, str(directory)] + argv


def build_probe(root):
    """Compiles the probe with the system's C compiler, static where the C
    library allows it (no loader to run at each test); None without one."""
    compiler = os.environ.get("CC") or shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    if not compiler:
        return None
    output = root / "cpu-probe"
    for flags in (["-static"], []):
        done = subprocess.run([compiler, "-O2"] + flags + ["-o", str(output), str(HERE / "cpu_probe.c")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if done.returncode == 0:
            return str(output)
    return None


def read_records(directory):
    """The probe's records in `directory`: (state, start, self, child) with
    each a (user, system) pair of microseconds."""
    records = []
    for path in glob.glob(os.path.join(str(directory), "*")):
        fields = pathlib.Path(path).read_text().split()
        if len(fields) != 7 or fields[0] not in ("run", "end"):
            records.append(None)
            continue
        numbers = [int(f) for f in fields[1:]]
        records.append((fields[0], tuple(numbers[0:2]), tuple(numbers[2:4]), tuple(numbers[4:6])))
    return records


def calibrate_probe(path, root, count=20):
    """The probe's time after its last record (its end: the exit, the
    release of its memory), as the whole time its parent reaps less what it
    recorded, over `count` runs of a command that does nothing."""
    directory = root / "cpu-calibration"
    shutil.rmtree(directory, ignore_errors=True)
    directory.mkdir(parents=True)
    command = [path, str(directory), shutil.which("true") or "/bin/true"]
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(count):
        try:
            if subprocess.run(command, start_new_session=True).returncode != 0:
                return None
        except OSError:
            return None
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    records = [r for r in read_records(directory) if r and r[0] == "end"]
    if len(records) != count:
        return None
    whole = ((after.ru_utime - before.ru_utime) * 1e6, (after.ru_stime - before.ru_stime) * 1e6)
    recorded = [sum(r[2][i] + r[3][i] for r in records) for i in (0, 1)]
    return tuple((whole[i] - recorded[i]) / count for i in (0, 1))


CLOCK_TICK = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """A process's own user and system milliseconds (every thread of it,
    live or ended; not its reaped children) from /proc/PID/stat, in clock
    ticks; None once it is gone."""
    try:
        text = pathlib.Path("/proc/%d/stat" % pid).read_text()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()
    return (int(fields[11]) * 1000.0 / CLOCK_TICK, int(fields[12]) * 1000.0 / CLOCK_TICK)


# A test stopped with its namespace is killed by the namespace's dying init,
# which reaps its processes without adding their time to its own children's:
# no wait4 above it sees that time. A control group of the processor
# accounting controller (cgroup v1, which zorbek's own groups leave alone),
# made for each zorbek run, counts the whole tree however its processes end.
CPU_GROUPS = "/sys/fs/cgroup/cpuacct"


def make_cpu_group(name):
    path = os.path.join(CPU_GROUPS, name)
    try:
        os.mkdir(path)
    except OSError:
        return None
    return path


def cpu_group_usage(path):
    """The group's user and system ms: its exact total, split as the
    kernel's tick-sampled user and system parts are."""
    def read(name):
        return int(pathlib.Path(path, name).read_text().split()[0])
    try:
        total, user, system = read("cpuacct.usage"), read("cpuacct.usage_user"), read("cpuacct.usage_sys")
    except (OSError, ValueError):
        return None
    share = user / (user + system) if user + system else 0.5
    return (total * share / 1e6, total * (1 - share) / 1e6)


def remove_cpu_group(path):
    # The last processes of the tree may take a moment to leave it.
    for _ in range(100):
        try:
            os.rmdir(path)
            return
        except OSError:
            time.sleep(0.02)


def core_times():
    """The /proc/stat times of the processors this bench may run on: busy
    (user, nice, system, interrupts), idle (with I/O wait) and stolen (by the
    hypervisor, on a virtual machine), in clock ticks."""
    allowed = {"cpu%d" % cpu for cpu in os.sched_getaffinity(0)}
    busy = idle = stolen = 0
    with open("/proc/stat") as stat:
        for line in stat:
            fields = line.split()
            if fields and fields[0] in allowed:
                ticks = [int(f) for f in fields[1:9]]
                busy += ticks[0] + ticks[1] + ticks[2] + ticks[5] + ticks[6]
                idle += ticks[3] + ticks[4]
                stolen += ticks[7]
    return busy, idle, stolen


def core_shares(before, after):
    """The idle and stolen shares of those processors between two readings:
    cores left idle while 8 slots have work are time no test ran; a stolen
    share that moves between runs is a host that moves under them."""
    busy, idle, stolen = (b - a for a, b in zip(before, after))
    whole = busy + idle + stolen
    return (idle / whole, stolen / whole) if whole else (0.0, 0.0)


def run_plain(copy, argv):
    """One test command in a plain copy, in a session of its own as a
    worker's test is: its wall milliseconds."""
    start = time.monotonic()
    done = subprocess.run(argv, cwd=copy, env=test_env("src"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          start_new_session=True)
    if done.returncode != 0:
        sys.exit("throughput: the test command fails in a plain copy")
    return (time.monotonic() - start) * 1000.0


def reference_rate(copies, argv, count):
    """Runs per second of `count` test commands, 8 at a time, each slot in a
    copy of its own and each run in a session of its own. (With scheduler
    autogroups, runs kept in the bench's session would share one group's
    slice of the machine against the busy sessions around them, which
    zorbek's tests, each in a session of its own, do not: such a reference is
    starved and flatters every ratio.)"""
    lock = threading.Lock()
    left = [count]

    def slot(copy):
        while True:
            with lock:
                if left[0] == 0:
                    return
                left[0] -= 1
            run_plain(copy, argv)

    start = time.monotonic()
    cores = core_times()
    with ThreadPoolExecutor(SLOTS) as pool:
        list(pool.map(slot, copies))
    REFERENCE_SHARES.append(core_shares(cores, core_times()))
    return count / (time.monotonic() - start)


# The idle and stolen shares of the bench's processors over each reference.
REFERENCE_SHARES = []


def run_away(python, seconds):
    """A loop that never ends, stopped after `seconds`: what a runaway
    mutant costs a slot until its timeout."""
    child = subprocess.Popen([python, "-c", "while True: pass"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             start_new_session=True)
    try:
        child.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


def equal_work_rate(copies, argv, python, order, seconds):
    """Runs per second of the same work as a zorbek run without zorbek: in
    the order its mutants started, a plain test run for each mutant that
    ended by itself and, for each runaway, a loop held for its timeout;
    8 slots, each in a copy of its own."""
    lock = threading.Lock()
    queue = list(reversed(order))

    def slot(copy):
        while True:
            with lock:
                if not queue:
                    return
                ran_away = queue.pop()
            if ran_away:
                run_away(python, seconds)
            else:
                run_plain(copy, argv)

    start = time.monotonic()
    with ThreadPoolExecutor(SLOTS) as pool:
        list(pool.map(slot, copies))
    return len(order) / (time.monotonic() - start)


def selection(tree, lines):
    """The source root, the import roots and the lines of the tree's target:
    a line selection keeps the candidates of every module under the source
    root that it does not name, so the equal tree's target is the only module
    under its source root, and the package the tests import is on the import
    path only."""
    arguments = ["--source", tree.get("source", "src")]
    if "import_root" in tree:
        arguments += ["--import-root", tree["import_root"]]
    return arguments + ["--line", tree.get("target", "src/ledger/__init__.py") + ":" + lines]


def planned_mutants(zorbek, project, tree, lines, argv):
    planned = subprocess.run([zorbek, "plan", "--root", str(project)] + selection(tree, lines) +
                             ["--max-candidates", "100000", "--"] + argv,
                             cwd=project, capture_output=True, text=True, check=True)
    return len(json.loads(planned.stdout)["candidates"])


def run_zorbek(zorbek, project, jobs, lines, argv, metrics, timeout=None, tree=None, probe=None):
    """Runs zorbek with --format jsonl over `lines` of the target module;
    every event is stamped on arrival, and the process layer's debug lines
    (when each worker's test started, and how long it ran) are kept. With a
    probe, each test command runs under it, its records in a folder beside
    the metrics file. The processor time: of the whole tree (zorbek and every
    descendant it reaped, from wait4), of zorbek's own process (all its
    threads, read from /proc while it is a zombie, before it is reaped), and
    of its own process at the first mutant_started and the last
    mutant_finished."""
    records = pathlib.Path(str(metrics) + ".cpu")
    shutil.rmtree(records, ignore_errors=True)
    if probe:
        argv = probe.command(records, argv)
    command = [zorbek, "run", "--root", str(project)] + selection(tree or TREES["ledger"], lines) + [
               "--max-mutants", "100000", "--max-candidates", "100000", "--jobs", str(jobs), "--format", "jsonl", "--allow-best-effort-memory",
               # The default free-space floor (10 GiB) would refuse the run on a small CI disk.
               "--min-free-space", "64MiB", "--metrics", str(metrics)]
    if timeout:
        command += ["--mutant-timeout", timeout]
    command += ["--"] + argv
    env = dict(os.environ)
    env["ZORBEK_LOG"] = "zorbek_cli::process=debug"
    group = make_cpu_group("zorbek-throughput-%d-%s" % (os.getpid(), pathlib.Path(metrics).stem)) if probe else None

    def enter_group():
        with open(os.path.join(group, "cgroup.procs"), "w") as procs:
            procs.write("0")

    start = time.monotonic()
    cores = core_times()
    child = subprocess.Popen(command, cwd=project, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                             preexec_fn=enter_group if group else None)
    lines_err = []
    reader = threading.Thread(target=lambda: lines_err.extend(child.stderr))
    reader.start()
    events = []
    stage_first = stage_last = None
    for line in child.stdout:
        event = json.loads(line)
        events.append((time.monotonic(), event))
        if event["kind"] == "mutant_started" and stage_first is None:
            stage_first = process_cpu(child.pid)
        elif event["kind"] == "mutant_finished":
            stage_last = process_cpu(child.pid)
    reader.join()
    # Ended, not yet reaped: its own time is still there to read.
    os.waitid(os.P_PID, child.pid, os.WEXITED | os.WNOWAIT)
    own_process = process_cpu(child.pid)
    _, status, usage = os.wait4(child.pid, 0)
    code = child.returncode = os.waitstatus_to_exitcode(status)
    end = time.monotonic()
    shares = core_shares(cores, core_times())
    grouped = None
    if group:
        grouped = cpu_group_usage(group)
        remove_cpu_group(group)
    log = []
    stderr = []
    for line in lines_err:
        try:
            log.append(json.loads(line))
        except ValueError:
            stderr.append(line)
    # 4: a mutant timed out (a loop mutant), which a real project has too.
    if code not in (0, 1, 4):
        sys.exit("throughput: zorbek exited with %d:\n%s" % (code, "".join(stderr)))
    document = json.loads(pathlib.Path(metrics).read_text())
    cpu = {"tree": (usage.ru_utime * 1000.0, usage.ru_stime * 1000.0), "group": grouped, "process": own_process,
           "stage": (tuple(b - a for a, b in zip(stage_first, stage_last))
                     if stage_first and stage_last else None),
           "records": read_records(records) if probe else None}
    shutil.rmtree(records, ignore_errors=True)
    return {"start": start, "end": end, "events": events, "metrics": document, "log": log, "cpu": cpu,
            "shares": shares}


def own_cpu(run, probe):
    """zorbek's own processor time over one run, user and system ms: the
    whole tree's less each test's as its probe recorded it (the command with
    the descendants it reaped, and the probe itself), less the probe's
    calibrated end once per record. None without the probe's records."""
    records = run["cpu"]["records"]
    if records is None or probe is None:
        return None
    kept = [r for r in records if r]
    ended = [r for r in kept if r[0] == "end"]
    stopped = len(kept) - len(ended)
    # Without the group, a stopped test's time is in the tree's wait4 time
    # in part or not at all, depending on which of its processes the kill
    # reaches first: no figure then.
    tree = run["cpu"]["group"] or (run["cpu"]["tree"] if not stopped else None)
    own = None
    if tree:
        tests = [sum(r[2][i] + r[3][i] for r in kept) / 1000.0 for i in (0, 1)]
        residual = [probe.residual[i] * len(kept) / 1000.0 for i in (0, 1)]
        own = tuple(tree[i] - tests[i] - residual[i] for i in (0, 1))
    started = sum(1 for line in run["log"] if line.get("fields", {}).get("message") == "starting test process")
    return {"own": own, "records": len(kept), "started": started, "stopped": stopped,
            "grouped": run["cpu"]["group"] is not None,
            "command_ms": sum(sum(r[3]) for r in ended) / 1000.0 / len(ended) if ended else None}


def mutant_count(run):
    return sum(1 for _, e in run["events"] if e["kind"] == "mutant_finished" and e["status"] != "not_run")


def report_cpu(label, jobs, runs, probe):
    """zorbek's own processor time per mutant over the runs of one binary at
    one job count: their sums over their mutants."""
    mutants = sum(mutant_count(run) for run in runs)
    if not mutants:
        return
    process = [run["cpu"]["process"] for run in runs]
    process = [sum(p[i] for p in process) / mutants for i in (0, 1)] if all(process) else None
    stages = [run["cpu"]["stage"] for run in runs]
    stage = sum(sum(s) for s in stages) / mutants if all(stages) else None
    probed = [own_cpu(run, probe) for run in runs]
    owns = [o if o and o["own"] else None for o in probed]
    if all(owns):
        own = [sum(o["own"][i] for o in owns) / mutants for i in (0, 1)]
        text = "own CPU per mutant: %.1f ms (user %.1f, system %.1f)" % (own[0] + own[1], own[0], own[1])
        if len(owns) > 1:
            each = [sum(o["own"]) / mutant_count(run) for o, run in zip(owns, runs)]
            text += " [runs %s]" % " ".join("%.1f" % e for e in each)
    else:
        own = None
        text = "own CPU per mutant: n/a (%s)" % (
            "no probe: only zorbek's process is measured" if not all(probed) else
            "tests were stopped, and without a processor accounting group (cgroup v1 cpuacct, writable) the tree's"
            " time holds theirs only in part")
    if process:
        text += "; zorbek's process %.1f ms (user %.1f, system %.1f)" % (sum(process), process[0], process[1])
    if stage is not None:
        text += ", %.1f ms of it over the mutants" % stage
    if own and process:
        text += "; helper processes %.1f ms" % (sum(own) - sum(process))
    print("%s--jobs %d: %s" % (label, jobs, text))
    if all(probed):
        stopped = sum(o["stopped"] for o in probed)
        missing = sum(max(0, o["started"] - o["records"]) for o in probed)
        commands = [o["command_ms"] for o in probed if o["command_ms"] is not None]
        print("%s--jobs %d: %d test processes probed (%d stopped, their last sample taken; %d left no record),"
              " the test command's CPU %.0f ms a run; the tree's time from %s" %
              (label, jobs, sum(o["records"] for o in probed), stopped, missing,
               statistics.mean(commands) if commands else 0.0,
               "its accounting group" if all(o["grouped"] for o in probed) else "wait4"))


def log_seconds(stamp):
    """Seconds of a log line's UTC timestamp ("...T12:39:59.239406Z") since midnight."""
    clock = stamp.split("T", 1)[1].rstrip("Z")
    hours, minutes, seconds = clock.split(":")
    return int(hours) * 3600 + int(minutes) * 60 + float(seconds)


def own_times(run):
    """Each worker's own time per mutant, in ms: from the start of one of its
    test processes to the start of its next, less the first one's elapsed
    time (the process layer's debug lines). The baseline's cycle is left out."""
    starts, elapsed = {}, {}
    for line in run["log"]:
        span = line.get("span") or {}
        message = line.get("fields", {}).get("message")
        if "worker" not in span or "mutant_id" not in span:
            continue
        key = (span["worker"], span["effect_id"])
        if message == "starting test process":
            starts[key] = log_seconds(line["timestamp"])
        elif message == "test process finished":
            elapsed[key] = line["fields"]["elapsed_ms"]
    by_worker = {}
    for (worker, effect), at in starts.items():
        by_worker.setdefault(worker, []).append((at, effect))
    own = []
    for worker, runs in by_worker.items():
        runs.sort()
        for (t0, e0), (t1, _) in zip(runs, runs[1:]):
            if t1 < t0:
                t1 += 86400  # past midnight
            if (worker, e0) in elapsed:
                own.append((t1 - t0) * 1000.0 - elapsed[(worker, e0)])
    return own


def own_mean(document):
    """zorbek's own time per mutant from the metrics file's mutant_stage: the
    stage's time of every worker less its test and idle time, over the
    processes it ran."""
    stage = document.get("mutant_stage", [])
    processes = sum(w["processes"] for w in document["workers"] if w["worker"] in {s["worker"] for s in stage})
    own = sum(s["elapsed_ms"] - s["test_ms"] - s["idle_ms"] for s in stage)
    return own / processes if processes else None


def stage_ms(document, name):
    for stage in document["stages"]:
        if stage["name"] == name:
            return stage["elapsed_ms"]
    return 0


def verdicts(run):
    return {e["candidate"]["id"]: e["status"] for _, e in run["events"] if e["kind"] == "mutant_finished"}


# A mutant that runs away (a loop that keeps growing its memory) ends on
# whichever of its two limits it meets first, and that depends on the load:
# its timeout and its memory limit are one verdict for the comparison.
RAN_AWAY = {"timeout", "out_of_memory"}


def compare_verdicts(first, second):
    """The mutants whose verdicts differ between two runs, and how many
    differ only by which limit stopped a runaway."""
    differing, ran_away = [], 0
    for mutant in sorted(set(first) | set(second)):
        a, b = first.get(mutant), second.get(mutant)
        if a == b:
            continue
        if a in RAN_AWAY and b in RAN_AWAY:
            ran_away += 1
        else:
            differing.append((mutant, a, b))
    return differing, ran_away


def mutant_times(run):
    return [(t, e) for t, e in run["events"] if e["kind"] == "mutant_finished"]


def own_time_per_mutant(run):
    finished = mutant_times(run)
    return [(t1 - t0) * 1000.0 - e1["elapsed_ms"] for (t0, _), (t1, e1) in zip(finished, finished[1:])]


def worker_breakdown(document):
    """Each worker's mutant-stage time by what it was doing; the keys other
    than elapsed_ms add up to elapsed_ms when nothing is unaccounted."""
    return [(entry["worker"], {k: v for k, v in entry.items() if k != "worker"})
            for entry in document.get("mutant_stage", [])]


# Each tree: the generator's arguments (full and smoke), the lines whose
# mutants run (full and smoke), the one line of the baseline pairs, the
# mutant timeout (none: zorbek's automatic one), and where they are: the
# source root, an import root, the module (by default the package's in
# src).
TREES = {
    "ledger": {"generate": [], "smoke": ["--repeat", "5", "--units", "4", "--extra", "20"],
               "lines": "174-318", "smoke_lines": "277-285", "pair_line": "278-278", "timeout": None},
    "suite": {"generate": ["--shape", "suite"], "smoke": ["--shape", "suite", "--repeat", "5"],
              "lines": "163-224", "smoke_lines": "170-175", "pair_line": "172-172", "timeout": "2s"},
    "wide": {"generate": ["--shape", "wide", "--files", "10000", "--repeat", "20"],
             "smoke": ["--shape", "wide", "--files", "2000", "--repeat", "5"],
             "lines": "258-318", "smoke_lines": "277-285", "pair_line": "278-278", "timeout": "2s"},
    # The ledger tree, its mutants in a copy of the package's module that no
    # test imports: every mutant survives, and each test is the plain suite.
    "equal": {"generate": ["--shape", "equal"], "smoke": ["--shape", "equal", "--repeat", "5", "--units", "4",
                                                           "--extra", "20"],
              "lines": "174-318", "smoke_lines": "277-285", "pair_line": "278-278", "timeout": None,
              "source": "legacy", "import_root": "src", "target": "legacy/ledger_legacy.py"},
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zorbek", required=True)
    parser.add_argument("--compare", help="a second zorbek binary, run in turn with the first")
    parser.add_argument("--tree", choices=sorted(TREES), default="ledger")
    parser.add_argument("--rounds", type=int, default=1, help="runs of each binary at each job count")
    parser.add_argument("--smoke", action="store_true", help="a small run that finishes in seconds")
    parser.add_argument("--workdir")
    parser.add_argument("--python", default="/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable)
    parser.add_argument("--pairs", type=int, help="interleaved baseline pairs")
    parser.add_argument("--no-probe", action="store_true",
                        help="run the test command bare, not under the probe: zorbek's own CPU is then that of its"
                             " process only")
    parser.add_argument("--cores", type=int,
                        help="run the whole bench (zorbek, its tests, the references and the busy loops) on this"
                             " many of the machine's processors: --jobs 8 on 8 cores has no idle core for zorbek's"
                             " own work")
    parser.add_argument("--load", type=int, default=0,
                        help="busy loops kept running through the whole bench, each in a session of its own, as"
                             " other users' work on a shared machine")
    args = parser.parse_args()
    binaries = [str(pathlib.Path(args.zorbek).resolve())]
    if args.compare:
        binaries.append(str(pathlib.Path(args.compare).resolve()))
    pairs = args.pairs or (1 if args.smoke else 5)
    if args.cores:
        allowed = sorted(os.sched_getaffinity(0))
        if not 0 < args.cores <= len(allowed):
            sys.exit("throughput: --cores %d, but %d processors are allowed" % (args.cores, len(allowed)))
        os.sched_setaffinity(0, allowed[:args.cores])
    loops = [subprocess.Popen([args.python, "-c", "while True: pass"], start_new_session=True)
             for _ in range(args.load)]
    try:
        return measure(args, binaries, pairs)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def load_text():
    load = os.getloadavg()
    allowed = len(os.sched_getaffinity(0))
    return "%d cores%s, load %.2f %.2f %.2f" % (os.cpu_count(), "" if allowed == os.cpu_count() else
                                                " (the bench on %d of them)" % allowed, load[0], load[1], load[2])


def tree_shape(project):
    files = folders = 0
    for _, dirs, names in os.walk(project):
        files += len(names)
        folders += len(dirs)
    return files, folders


def ran_away_out_rate(run, mutants):
    """Mutants per second over the mutant stage with the runaways taken out:
    the mutants that did not run away, over the stage's time less the time
    the runaways held their workers (spread over the 8 workers)."""
    finished = [e for _, e in run["events"] if e["kind"] == "mutant_finished"]
    held = sum(e["elapsed_ms"] for e in finished if e["status"] in RAN_AWAY)
    kept = mutants - sum(1 for e in finished if e["status"] in RAN_AWAY)
    stage = stage_ms(run["metrics"], "mutants") - held / SLOTS
    return kept / (stage / 1000.0) if stage > 0 else 0.0


def report_own(label, jobs, runs):
    own = [ms for run in runs for ms in own_times(run)]
    means = [own_mean(run["metrics"]) for run in runs]
    means = [m for m in means if m is not None]
    print("%s--jobs %d: zorbek's own time per mutant: p50 %.1f ms, p95 %.1f ms (%d cycles of the workers);"
          " mean %s ms (metrics, mutant_stage)" %
          (label, jobs, percentile(own, 0.5), percentile(own, 0.95), len(own),
           "%.1f" % statistics.mean(means) if means else "n/a"))


def report_breakdown(label, document, failures, jobs=8):
    breakdown = worker_breakdown(document)
    if not breakdown:
        failures.append("the metrics file has no mutant-stage breakdown")
        return
    keys = [k for k in breakdown[0][1] if k != "elapsed_ms"]
    totals = {k: sum(s[k] for _, s in breakdown) for k in keys}
    whole = sum(s["elapsed_ms"] for _, s in breakdown)
    processes = sum(w["processes"] for w in document["workers"])
    print("%s--jobs %d: worker time: " % (label, jobs) + ", ".join(
        "%s %.1f %%" % (k[:-3], 100 * v / whole) for k, v in totals.items() if whole))
    if processes:
        print("%s--jobs %d: per mutant: " % (label, jobs) + ", ".join(
            "%s %.1f ms" % (k[:-3], v / processes) for k, v in totals.items() if k not in ("test_ms", "idle_ms")))
    for worker, s in breakdown:
        accounted = sum(s[k] for k in keys)
        # Whole milliseconds per interval: a little rounding per mutant.
        if abs(accounted - s["elapsed_ms"]) > 2 + s["elapsed_ms"] // 50:
            failures.append("worker %d: %d of %d ms accounted" % (worker, accounted, s["elapsed_ms"]))


def measure(args, binaries, pairs):
    smoke = args.smoke
    tree = TREES[args.tree]
    root = pathlib.Path(args.workdir or tempfile.mkdtemp(prefix="zorbek-throughput-"))
    root.mkdir(parents=True, exist_ok=True)
    # The workspaces stay out of a shared temporary directory.
    os.environ["TMPDIR"] = str(root)
    project = root / "project"
    shutil.rmtree(project, ignore_errors=True)
    generator = [sys.executable, str(HERE / "make_project.py"), str(project)]
    generator += tree["smoke"] if smoke else tree["generate"]
    subprocess.run(generator, check=True)
    argv = [args.python, "-m", "unittest", "-q"]
    limits = tree["smoke_lines"] if smoke else tree["lines"]
    timeout = tree["timeout"]

    # Every test command, in zorbek and in the references alike, runs under
    # the probe, so that both do the same work.
    probe = None
    probe_path = None if args.no_probe else build_probe(root)
    if probe_path:
        residual = calibrate_probe(probe_path, root)
        if residual is not None:
            probe = Probe(probe_path, residual)
    reference_records = root / "cpu-reference"
    shutil.rmtree(reference_records, ignore_errors=True)
    plain_argv = probe.command(reference_records, argv) if probe else argv

    copies = []
    for index in range(SLOTS):
        copy = root / ("plain%d" % index)
        shutil.rmtree(copy, ignore_errors=True)
        # Worker copies leave bytecode caches out; so do these.
        shutil.copytree(project, copy, ignore=shutil.ignore_patterns("__pycache__"))
        copies.append(copy)

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    samples = 3
    for _ in range(samples):
        run_plain(copies[0], argv)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu_ms = ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000.0 / samples

    failures = []
    labels = [""] if len(binaries) == 1 else ["[%s] " % name for name in ("first", "other")]

    # --jobs 8 between two references, each binary in turn.
    mutants = planned_mutants(binaries[0], project, tree, limits, argv)
    # A reference between every two --jobs 8 runs: each run's ratio is to
    # the mean of the references on either side of it, so that a load that
    # drifts over the sitting moves a run and its reference together.
    references = [reference_rate(copies, plain_argv, mutants)]
    eights = [[] for _ in binaries]
    beside = {}
    for round_ in range(args.rounds):
        for index, zorbek in enumerate(binaries):
            run = run_zorbek(zorbek, project, 8, limits, argv, root / ("metrics-j8-%d-%d.json" % (index, round_)),
                             timeout, tree, probe)
            references.append(reference_rate(copies, plain_argv, mutants))
            beside[id(run)] = (references[-2] + references[-1]) / 2
            eights[index].append(run)
    # Runaway mutants hold a worker (and a core) until their timeout, which
    # no plain run of the unmutated suite does: the equal-work reference
    # holds a slot as long for each of them.
    eight = eights[0][0]
    statuses8 = {e["candidate"]["id"]: e for _, e in eight["events"] if e["kind"] == "mutant_finished"}
    order8 = [statuses8[e["mutant_id"]]["status"] in RAN_AWAY for _, e in eight["events"]
              if e["kind"] == "mutant_started" and e["mutant_id"] in statuses8]
    runaway_ms = [e["elapsed_ms"] for e in statuses8.values() if e["status"] in RAN_AWAY]
    runaway_seconds = statistics.median(runaway_ms) / 1000.0 if runaway_ms else 0.0
    ref_equal = equal_work_rate(copies, plain_argv, args.python, order8, runaway_seconds) if runaway_ms else None
    # The references' test commands, 8 at a time (the interleaved pairs
    # below run one at a time).
    reference_ended = [r for r in read_records(reference_records) if r and r[0] == "end"] if probe else []
    ones = [[] for _ in binaries]
    for round_ in range(args.rounds):
        for index, zorbek in enumerate(binaries):
            ones[index].append(run_zorbek(zorbek, project, 1, limits, argv,
                                          root / ("metrics-j1-%d-%d.json" % (index, round_)), timeout, tree,
                                          probe))

    first_verdicts = verdicts(ones[0][0])
    for index, runs in enumerate(eights + ones):
        label = labels[index % len(binaries)]
        for run in runs:
            if len(verdicts(run)) != mutants:
                failures.append("%sa run reported %d of %d mutants" % (label, len(verdicts(run)), mutants))
            differing, _ = compare_verdicts(first_verdicts, verdicts(run))
            for mutant, a, b in differing:
                failures.append("%sverdicts differ between runs: %s is %s at --jobs 1, %s here" %
                                (label, mutant, a or "missing", b or "missing"))
    _, ran_away = compare_verdicts(verdicts(ones[0][0]), verdicts(eight))

    # The unmutated test in a worker (the baseline) and in a plain copy, in
    # turn; the zorbek runs test one line only.
    inside, outside = [], []
    line_limits = tree["pair_line"]
    for _ in range(pairs):
        run = run_zorbek(binaries[0], project, 1, line_limits, argv, root / "metrics-pair.json", timeout, tree,
                         probe)
        inside += [e["elapsed_ms"] for _, e in run["events"] if e["kind"] == "baseline_finished"]
        outside.append(run_plain(copies[0], plain_argv))

    files, folders = tree_shape(project)
    print("throughput bench (%s, tree %s: %d files in %d folders): %s (%d busy loops of its own), test CPU %.0f ms"
          " per run" % ("smoke" if smoke else "full", args.tree, files, folders, load_text(), args.load, cpu_ms))
    print("mutants: %d (killed %d, survived %d, ran away %d)%s" %
          (mutants, sum(1 for v in verdicts(eight).values() if v == "killed"),
           sum(1 for v in verdicts(eight).values() if v == "survived"),
           sum(1 for v in verdicts(eight).values() if v in RAN_AWAY),
           "; mutant timeout " + timeout if timeout else ""))
    print("verdicts of every run: %d differ, %d ran away at both --jobs 1 and --jobs 8 (timeout at one,"
          " out_of_memory at the other)" % (sum(1 for f in failures if "verdicts differ" in f), ran_away))
    reference = statistics.mean(references)
    print("reference (each test in a session of its own): %.2f runs/s (%s, one before the first --jobs 8 run and one"
          " after each); the bench's cores idle %s %%, stolen %s %%" %
          (reference, " ".join("%.2f" % r for r in references),
           " ".join("%.1f" % (100 * i) for i, _ in REFERENCE_SHARES[:len(references)]),
           " ".join("%.1f" % (100 * st) for _, st in REFERENCE_SHARES[:len(references)])))
    if probe:
        ended = reference_ended
        print("probe: its end %.2f ms (user %.2f, system %.2f) a test, calibrated; the test command's CPU in the"
              " reference %.0f ms a run" % (sum(probe.residual) / 1000.0, probe.residual[0] / 1000.0,
                                            probe.residual[1] / 1000.0,
                                            statistics.mean(sum(r[3]) for r in ended) / 1000.0 if ended else 0.0))
    else:
        print("probe: none (%s): the own CPU is zorbek's process only" %
              ("--no-probe" if args.no_probe else "no C compiler, or the probe did not run"))
    for index, runs in enumerate(eights):
        label = labels[index]
        for run in runs:
            m8 = run["metrics"]
            stage8 = stage_ms(m8, "mutants")
            rate8 = mutants / (stage8 / 1000.0) if stage8 else 0.0
            near = beside[id(run)]
            print("%s--jobs 8: %.2f mutants/s over the mutant stage (%d ms); ratio %.2f to the references beside it"
                  " (%.2f runs/s), %.2f to their mean; with the runaways' waits taken out %.2f mutants/s, ratio %.2f" %
                  (label, rate8, stage8, rate8 / near if near else 0.0, near,
                   rate8 / reference if reference else 0.0, ran_away_out_rate(run, mutants),
                   ran_away_out_rate(run, mutants) / near if near else 0.0))
            print("%s--jobs 8: the bench's cores over the run (start-up and cleanup too): idle %.1f %%, stolen %.1f %%" %
                  (label, 100 * run["shares"][0], 100 * run["shares"][1]))
            if ref_equal is not None:
                print("%s--jobs 8: equal-work reference (%d runaways held %.2f s each) %.2f runs/s; ratio %.2f" %
                      (label, len(runaway_ms), runaway_seconds, ref_equal, rate8 / ref_equal if ref_equal else 0.0))
        busy_share = busy_loop = 0.0
        run = runs[-1]
        m8 = run["metrics"]
        stage8 = stage_ms(m8, "mutants")
        breakdown = worker_breakdown(m8)
        if breakdown:
            test_ms = sum(s["test_ms"] for _, s in breakdown)
            whole = sum(s["elapsed_ms"] for _, s in breakdown)
            busy_share = test_ms / whole if whole else 0.0
        busy_loop = sum(w["busy_ms"] for w in m8["workers"]) / (SLOTS * stage8) if stage8 else 0.0
        print("%s--jobs 8: workers busy %.1f %% of the mutant stage with a test process running (%.1f %% as the loop"
              " sees a process, busy_ms)" % (label, 100 * busy_share, 100 * busy_loop))
        report_breakdown(label, m8, failures)
        report_own(label, 8, runs)
        report_cpu(label, 8, runs, probe)
    for index, runs in enumerate(ones):
        label = labels[index]
        report_breakdown(label, runs[-1]["metrics"], failures, 1)
        report_own(label, 1, runs)
        report_cpu(label, 1, runs, probe)
        own1 = [ms for run in runs for ms in own_time_per_mutant(run)]
        print("%s--jobs 1: the same from the events: p50 %.1f ms, p95 %.1f ms (mutant_finished to mutant_finished"
              " less the test's elapsed_ms)" % (label, percentile(own1, 0.5), percentile(own1, 0.95)))
    ratio_in = statistics.median(inside) / statistics.median(outside) if inside and outside else 0.0
    print("unmutated test: %.0f ms inside a worker against %.0f ms in a plain copy (medians of %d interleaved"
          " pairs): ratio %.2f" % (statistics.median(inside) if inside else 0, statistics.median(outside),
                                   len(outside), ratio_in))
    one = ones[0][0]
    survived = [e["elapsed_ms"] for _, e in one["events"] if e["kind"] == "mutant_finished" and e["status"] == "survived"]
    if survived:
        print("survived mutants at --jobs 1 (the whole suite passes, as unmutated): median %.0f ms inside, ratio %.2f"
              " to the plain copy" % (statistics.median(survived), statistics.median(survived) / statistics.median(outside)))
    m8 = eight["metrics"]
    finished8 = mutant_times(eight)
    started8 = [t for t, e in eight["events"] if e["kind"] == "mutant_started"]
    startup = (started8[0] - eight["start"]) if started8 else 0.0
    cleanup = (eight["end"] - finished8[-1][0]) if finished8 else 0.0
    print("start-up to the first mutant %.2f s; cleanup after the last %.2f s (metrics cleanup stage %d ms);"
          " stages at --jobs 8: %s" % (startup, cleanup, stage_ms(m8, "cleanup"),
                                       ", ".join("%s %d" % (s["name"], s["elapsed_ms"]) for s in m8["stages"])))
    print("at the end: %s" % load_text())
    for failure in failures:
        print("FAIL: " + failure)
    if not args.workdir:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
