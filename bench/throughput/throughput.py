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
  small files in 400 folders.

For each tree:

- reference: the same test command over 8 plain copies of the project with
  8 parallel slots and no zorbek, as many times as there are mutants, cold
  as a worker's test is: with PYTHONDONTWRITEBYTECODE=1, as zorbek gives
  its tests, and no bytecode cache in the copies, so every run compiles the
  project's modules as every test inside a worker does; taken
  before and after the --jobs 8 runs, their mean rate is the reference rate;
- --jobs 8: mutants per second over the "mutants" stage of the metrics file,
  against the reference rate; against it again with the timed-out mutants'
  waits taken out (those mutants and the time their timeouts held the
  workers); and against an equal-work reference that also holds a slot for
  each runaway mutant as long as its timeout held a worker (a plain run of
  the unmutated suite never runs away); the workers' busy share of that
  stage (test processes running), and how the rest of each worker's time is
  spent;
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

With --load N, N busy loops run beside the whole bench, each in a session of
its own, as other users' work on a shared machine: the figures under a load
that the next run can repeat.

Usage: throughput.py --zorbek BUILD/zorbek [--smoke] [--tree ledger|suite|wide] [--compare OTHER]
                     [--rounds N] [--workdir DIR] [--python P] [--load N] [--pairs N]
"""

import argparse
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


def run_plain(copy, argv):
    """One test command in a plain copy: its wall milliseconds."""
    start = time.monotonic()
    done = subprocess.run(argv, cwd=copy, env=test_env("src"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        sys.exit("throughput: the test command fails in a plain copy")
    return (time.monotonic() - start) * 1000.0


def reference_rate(copies, argv, count):
    """Runs per second of `count` test commands, 8 at a time, each slot in a
    copy of its own."""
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
    with ThreadPoolExecutor(SLOTS) as pool:
        list(pool.map(slot, copies))
    return count / (time.monotonic() - start)


def run_away(python, seconds):
    """A loop that never ends, stopped after `seconds`: what a runaway
    mutant costs a slot until its timeout."""
    child = subprocess.Popen([python, "-c", "while True: pass"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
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


def run_zorbek(zorbek, project, jobs, lines, argv, metrics, timeout=None):
    """Runs zorbek with --format jsonl over `lines` of the module; every event
    is stamped on arrival, and the process layer's debug lines (when each
    worker's test started, and how long it ran) are kept."""
    command = [zorbek, "run", "--root", str(project), "--source", "src", "--line", "src/ledger/__init__.py:" + lines,
               "--max-mutants", "100000", "--max-candidates", "100000", "--jobs", str(jobs), "--format", "jsonl", "--allow-best-effort-memory",
               # The default free-space floor (10 GiB) would refuse the run on a small CI disk.
               "--min-free-space", "64MiB", "--metrics", str(metrics)]
    if timeout:
        command += ["--mutant-timeout", timeout]
    command += ["--"] + argv
    env = dict(os.environ)
    env["ZORBEK_LOG"] = "zorbek_cli::process=debug"
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=project, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    lines_err = []
    reader = threading.Thread(target=lambda: lines_err.extend(child.stderr))
    reader.start()
    events = []
    for line in child.stdout:
        events.append((time.monotonic(), json.loads(line)))
    reader.join()
    code = child.wait()
    end = time.monotonic()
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
    return {"start": start, "end": end, "events": events, "metrics": document, "log": log}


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
# mutants run (full and smoke), the one line of the baseline pairs, and the
# mutant timeout (none: zorbek's automatic one).
TREES = {
    "ledger": {"generate": [], "smoke": ["--repeat", "5", "--units", "4", "--extra", "20"],
               "lines": "174-318", "smoke_lines": "277-285", "pair_line": "278-278", "timeout": None},
    "suite": {"generate": ["--shape", "suite"], "smoke": ["--shape", "suite", "--repeat", "5"],
              "lines": "163-224", "smoke_lines": "170-175", "pair_line": "172-172", "timeout": "2s"},
    "wide": {"generate": ["--shape", "wide", "--files", "10000", "--repeat", "20"],
             "smoke": ["--shape", "wide", "--files", "2000", "--repeat", "5"],
             "lines": "258-318", "smoke_lines": "277-285", "pair_line": "278-278", "timeout": "2s"},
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
    parser.add_argument("--load", type=int, default=0,
                        help="busy loops kept running through the whole bench, each in a session of its own, as"
                             " other users' work on a shared machine")
    args = parser.parse_args()
    binaries = [str(pathlib.Path(args.zorbek).resolve())]
    if args.compare:
        binaries.append(str(pathlib.Path(args.compare).resolve()))
    pairs = args.pairs or (1 if args.smoke else 5)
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
    return "%d cores, load %.2f %.2f %.2f" % (os.cpu_count(), load[0], load[1], load[2])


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
    planned = subprocess.run([binaries[0], "plan", "--root", str(project), "--source", "src", "--line",
                              "src/ledger/__init__.py:" + limits, "--max-candidates", "100000", "--"] + argv,
                             cwd=project, capture_output=True, text=True, check=True)
    mutants = len(json.loads(planned.stdout)["candidates"])
    ref_before = reference_rate(copies, argv, mutants)
    eights = [[] for _ in binaries]
    for round_ in range(args.rounds):
        for index, zorbek in enumerate(binaries):
            eights[index].append(run_zorbek(zorbek, project, 8, limits, argv,
                                            root / ("metrics-j8-%d-%d.json" % (index, round_)), timeout))
    ref_after = reference_rate(copies, argv, mutants)
    # Runaway mutants hold a worker (and a core) until their timeout, which
    # no plain run of the unmutated suite does: the equal-work reference
    # holds a slot as long for each of them.
    eight = eights[0][0]
    statuses8 = {e["candidate"]["id"]: e for _, e in eight["events"] if e["kind"] == "mutant_finished"}
    order8 = [statuses8[e["mutant_id"]]["status"] in RAN_AWAY for _, e in eight["events"]
              if e["kind"] == "mutant_started" and e["mutant_id"] in statuses8]
    runaway_ms = [e["elapsed_ms"] for e in statuses8.values() if e["status"] in RAN_AWAY]
    runaway_seconds = statistics.median(runaway_ms) / 1000.0 if runaway_ms else 0.0
    ref_equal = equal_work_rate(copies, argv, args.python, order8, runaway_seconds) if runaway_ms else None
    ones = [[] for _ in binaries]
    for round_ in range(args.rounds):
        for index, zorbek in enumerate(binaries):
            ones[index].append(run_zorbek(zorbek, project, 1, limits, argv,
                                          root / ("metrics-j1-%d-%d.json" % (index, round_)), timeout))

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
        run = run_zorbek(binaries[0], project, 1, line_limits, argv, root / "metrics-pair.json", timeout)
        inside += [e["elapsed_ms"] for _, e in run["events"] if e["kind"] == "baseline_finished"]
        outside.append(run_plain(copies[0], argv))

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
    reference = (ref_before + ref_after) / 2
    print("reference: %.2f runs/s (%.2f before, %.2f after)" % (reference, ref_before, ref_after))
    for index, runs in enumerate(eights):
        label = labels[index]
        for run in runs:
            m8 = run["metrics"]
            stage8 = stage_ms(m8, "mutants")
            rate8 = mutants / (stage8 / 1000.0) if stage8 else 0.0
            print("%s--jobs 8: %.2f mutants/s over the mutant stage (%d ms); ratio %.2f; with the runaways' waits"
                  " taken out %.2f mutants/s, ratio %.2f" %
                  (label, rate8, stage8, rate8 / reference if reference else 0.0, ran_away_out_rate(run, mutants),
                   ran_away_out_rate(run, mutants) / reference if reference else 0.0))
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
    for index, runs in enumerate(ones):
        label = labels[index]
        report_breakdown(label, runs[-1]["metrics"], failures, 1)
        report_own(label, 1, runs)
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
