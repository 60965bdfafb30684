#!/usr/bin/env python3
"""How close `zorbek run --jobs 8` comes to what the machine can do.

Generates the project of make_project.py (a unittest suite of about 0.15 s of
CPU per run) and measures, in one run of this script, so that the ratios are
taken under the same load:

- reference: the same test command over 8 plain copies of the project with
  8 parallel slots and no zorbek, as many times as there are mutants; taken
  before and after the --jobs 8 run, their mean rate is the reference rate;
- --jobs 8: mutants per second over the "mutants" stage of the metrics file,
  against the reference rate, and against an equal-work reference that
  also holds a slot for each runaway mutant as long as its timeout held a
  worker (a plain run of the unmutated suite never runs away); the workers' busy share of that stage (test
  processes running), and how the rest of each worker's time is spent;
- --jobs 1: zorbek's own time per mutant outside the test process: the cycle
  between two mutant_finished events (stamped on arrival) less the test's
  own elapsed_ms, p50 and p95; and the same as a mean from the metrics file;
- the unmutated test inside a worker (the baseline's elapsed_ms) against the
  same command in a plain copy, interleaved run by run;
- start-up (launch to the first mutant_started) and cleanup (the last
  mutant_finished to the exit of zorbek);
- that every mutant's verdict is the same at --jobs 1 and --jobs 8, where a
  timeout at one and out_of_memory at the other count as one verdict (the
  mutant ran away, and the load decides which limit it meets first).

The figures go to standard output with the core count and the load average.
Nothing here is a timed assertion: the exit code is non-zero only when a run
fails, the verdicts differ, or the metrics leave a worker's time unaccounted.

With --load N, N busy loops run beside the whole bench, each in a session of
its own, as other users' work on a shared machine: the figures under a load
that the next run can repeat.

Usage: throughput.py --zorbek BUILD/zorbek [--smoke] [--workdir DIR] [--python P] [--load N]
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
    env = dict(os.environ)
    env["PYTHONPATH"] = python_path
    env.pop("PYTHONDONTWRITEBYTECODE", None)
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


def run_zorbek(zorbek, project, jobs, lines, argv, metrics):
    """Runs zorbek with --format jsonl over `lines` of the module; every event
    is stamped on arrival."""
    command = [zorbek, "run", "--root", str(project), "--source", "src", "--line", "src/ledger/__init__.py:" + lines,
               "--max-mutants", "100000", "--max-candidates", "100000", "--jobs", str(jobs), "--format", "jsonl", "--allow-best-effort-memory",
               # The default free-space floor (10 GiB) would refuse the run on a small CI disk.
               "--min-free-space", "64MiB", "--metrics", str(metrics)]
    command += ["--"] + argv
    start = time.monotonic()
    child = subprocess.Popen(command, cwd=project, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    events = []
    for line in child.stdout:
        events.append((time.monotonic(), json.loads(line)))
    stderr = child.stderr.read()
    code = child.wait()
    end = time.monotonic()
    # 4: a mutant timed out (a loop mutant), which a real project has too.
    if code not in (0, 1, 4):
        sys.exit("throughput: zorbek exited with %d:\n%s" % (code, stderr))
    document = json.loads(pathlib.Path(metrics).read_text())
    return {"start": start, "end": end, "events": events, "metrics": document}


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


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--zorbek", required=True)
    parser.add_argument("--smoke", action="store_true", help="a small run that finishes in seconds")
    parser.add_argument("--workdir")
    parser.add_argument("--python", default="/usr/bin/python3" if os.path.exists("/usr/bin/python3") else sys.executable)
    parser.add_argument("--pairs", type=int, help="interleaved baseline pairs")
    parser.add_argument("--load", type=int, default=0,
                        help="busy loops kept running through the whole bench, each in a session of its own, as"
                             " other users' work on a shared machine")
    args = parser.parse_args()
    zorbek = str(pathlib.Path(args.zorbek).resolve())
    smoke = args.smoke
    pairs = args.pairs or (1 if smoke else 5)
    loops = [subprocess.Popen([args.python, "-c", "while True: pass"], start_new_session=True)
             for _ in range(args.load)]
    try:
        return measure(args, zorbek, smoke, pairs)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def measure(args, zorbek, smoke, pairs):
    root = pathlib.Path(args.workdir or tempfile.mkdtemp(prefix="zorbek-throughput-"))
    root.mkdir(parents=True, exist_ok=True)
    # The workspaces stay out of a shared temporary directory.
    os.environ["TMPDIR"] = str(root)
    project = root / "project"
    shutil.rmtree(project, ignore_errors=True)
    generator = [sys.executable, str(HERE / "make_project.py"), str(project)]
    generator += ["--repeat", "5", "--units", "4", "--extra", "20"] if smoke else []
    subprocess.run(generator, check=True)
    argv = [args.python, "-m", "unittest", "-q"]
    # The median in a smoke run; amounts to the ledger otherwise.
    limits = "277-285" if smoke else "174-318"

    copies = []
    for index in range(SLOTS):
        copy = root / ("plain%d" % index)
        shutil.rmtree(copy, ignore_errors=True)
        shutil.copytree(project, copy)
        copies.append(copy)

    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    samples = 3
    for _ in range(samples):
        run_plain(copies[0], argv)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu_ms = ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) * 1000.0 / samples

    failures = []
    eight = {}
    one = {}

    # --jobs 8 between two references.
    planned = subprocess.run([zorbek, "plan", "--root", str(project), "--source", "src", "--line",
                              "src/ledger/__init__.py:" + limits, "--max-candidates", "100000", "--"] + argv,
                             cwd=project, capture_output=True, text=True, check=True)
    mutants = len(json.loads(planned.stdout)["candidates"])
    ref_before = reference_rate(copies, argv, mutants)
    eight = run_zorbek(zorbek, project, 8, limits, argv, root / "metrics-j8.json")
    ref_after = reference_rate(copies, argv, mutants)
    # Runaway mutants hold a worker (and a core) until their timeout, which
    # no plain run of the unmutated suite does: the equal-work reference
    # holds a slot as long for each of them.
    statuses8 = {e["candidate"]["id"]: e for _, e in eight["events"] if e["kind"] == "mutant_finished"}
    order8 = [statuses8[e["mutant_id"]]["status"] in RAN_AWAY for _, e in eight["events"]
              if e["kind"] == "mutant_started" and e["mutant_id"] in statuses8]
    runaway_ms = [e["elapsed_ms"] for e in statuses8.values() if e["status"] in RAN_AWAY]
    runaway_seconds = statistics.median(runaway_ms) / 1000.0 if runaway_ms else 0.0
    ref_equal = equal_work_rate(copies, argv, args.python, order8, runaway_seconds) if runaway_ms else None
    one = run_zorbek(zorbek, project, 1, limits, argv, root / "metrics-j1.json")

    if len(verdicts(eight)) != mutants:
        failures.append("--jobs 8 reported %d of %d mutants" % (len(verdicts(eight)), mutants))
    differing, ran_away = compare_verdicts(verdicts(one), verdicts(eight))
    for mutant, a, b in differing:
        failures.append("verdicts differ between --jobs 1 and --jobs 8: %s is %s at --jobs 1, %s at --jobs 8" %
                        (mutant, a or "missing", b or "missing"))

    # The unmutated test in a worker (the baseline) and in a plain copy, in
    # turn; the zorbek runs test one line only.
    inside, outside = [], []
    line_limits = "278-278"
    for _ in range(pairs):
        run = run_zorbek(zorbek, project, 1, line_limits, argv, root / "metrics-pair.json")
        inside += [e["elapsed_ms"] for _, e in run["events"] if e["kind"] == "baseline_finished"]
        outside.append(run_plain(copies[0], argv))

    m8 = eight["metrics"]
    stage8 = stage_ms(m8, "mutants")
    rate8 = mutants / (stage8 / 1000.0) if stage8 else 0.0
    reference = (ref_before + ref_after) / 2
    workers8 = [w for w in m8["workers"]]
    breakdown = worker_breakdown(m8)
    busy_share = 0.0
    if breakdown:
        test_ms = sum(s["test_ms"] for _, s in breakdown)
        whole = sum(s["elapsed_ms"] for _, s in breakdown)
        busy_share = test_ms / whole if whole else 0.0
    busy_loop = sum(w["busy_ms"] for w in workers8) / (SLOTS * stage8) if stage8 else 0.0

    finished8 = mutant_times(eight)
    started8 = [t for t, e in eight["events"] if e["kind"] == "mutant_started"]
    startup = (started8[0] - eight["start"]) if started8 else 0.0
    cleanup = (eight["end"] - finished8[-1][0]) if finished8 else 0.0

    own1 = own_time_per_mutant(one)
    m1 = one["metrics"]
    own_mean = None
    b1 = worker_breakdown(m1)
    if b1:
        _, s = b1[0]
        processes = m1["workers"][0]["processes"]
        own_mean = (s["elapsed_ms"] - s["test_ms"] - s["idle_ms"]) / processes if processes else 0.0

    load = os.getloadavg()
    print("throughput bench (%s): %d cores, load %.2f %.2f %.2f (%d busy loops of its own), test CPU %.0f ms per run" %
          ("smoke" if smoke else "full", os.cpu_count(), load[0], load[1], load[2], args.load, cpu_ms))
    print("mutants: %d (killed %d, survived %d)" %
          (mutants, sum(1 for v in verdicts(eight).values() if v == "killed"),
           sum(1 for v in verdicts(eight).values() if v == "survived")))
    print("verdicts at --jobs 1 and --jobs 8: %d differ, %d ran away at both (timeout at one, out_of_memory at the"
          " other)" % (len(differing), ran_away))
    print("--jobs 8: %.2f mutants/s over the mutant stage (%d ms); reference %.2f runs/s (%.2f before, %.2f after);"
          " ratio %.2f" % (rate8, stage8, reference, ref_before, ref_after, rate8 / reference if reference else 0.0))
    if ref_equal is not None:
        print("--jobs 8: equal-work reference (%d runaways held %.2f s each) %.2f runs/s; ratio %.2f" %
              (len(runaway_ms), runaway_seconds, ref_equal, rate8 / ref_equal if ref_equal else 0.0))
    print("--jobs 8: workers busy %.1f %% of the mutant stage with a test process running (%.1f %% as the loop"
          " sees a process, busy_ms)" % (100 * busy_share, 100 * busy_loop))
    if breakdown:
        keys = [k for k in breakdown[0][1] if k != "elapsed_ms"]
        totals = {k: sum(s[k] for _, s in breakdown) for k in keys}
        whole = sum(s["elapsed_ms"] for _, s in breakdown)
        print("--jobs 8: worker time: " + ", ".join("%s %.1f %%" % (k[:-3], 100 * v / whole) for k, v in totals.items()
                                                     if whole))
        for worker, s in breakdown:
            accounted = sum(s[k] for k in keys)
            # Whole milliseconds per interval: a little rounding per mutant.
            if abs(accounted - s["elapsed_ms"]) > 2 + s["elapsed_ms"] // 50:
                failures.append("worker %d: %d of %d ms accounted" % (worker, accounted, s["elapsed_ms"]))
    else:
        failures.append("the metrics file has no mutant-stage breakdown")
    print("--jobs 1: zorbek's own time per mutant outside the test process: p50 %.1f ms, p95 %.1f ms (events);"
          " mean %s ms (metrics)" % (percentile(own1, 0.5), percentile(own1, 0.95),
                                     "%.1f" % own_mean if own_mean is not None else "n/a"))
    ratio_in = statistics.median(inside) / statistics.median(outside) if inside and outside else 0.0
    print("unmutated test: %.0f ms inside a worker against %.0f ms in a plain copy (medians of %d interleaved"
          " pairs): ratio %.2f" % (statistics.median(inside) if inside else 0, statistics.median(outside),
                                   len(outside), ratio_in))
    survived = [e["elapsed_ms"] for _, e in one["events"] if e["kind"] == "mutant_finished" and e["status"] == "survived"]
    if survived:
        print("survived mutants at --jobs 1 (the whole suite passes, as unmutated): median %.0f ms inside, ratio %.2f"
              " to the plain copy" % (statistics.median(survived), statistics.median(survived) / statistics.median(outside)))
    print("start-up to the first mutant %.2f s; cleanup after the last %.2f s (metrics cleanup stage %d ms);"
          " stages at --jobs 8: %s" % (startup, cleanup, stage_ms(m8, "cleanup"),
                                       ", ".join("%s %d" % (s["name"], s["elapsed_ms"]) for s in m8["stages"])))
    for failure in failures:
        print("FAIL: " + failure)
    if not args.workdir:
        shutil.rmtree(root, ignore_errors=True)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
