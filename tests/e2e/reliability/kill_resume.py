#!/usr/bin/env python3
"""A session run killed at random points and resumed until it completes.

Usage: kill_resume.py BINARY [SEED]

An uninterrupted run gives the reference verdicts and how long a run takes
here. Then a --session run with --resume is started again and again, each time
killed with SIGKILL after a random delay within the expected length of what
is left (seeded; the seed is printed, and passing it repeats the kill points),
and once more without a kill. A run that completes before its kill point (the
machine got faster) ends its session; the kill points left go to a new one.
Checked for every session:
- the last run's report and the stored results give every mutant the
  reference verdict, the database holds one complete run and no result twice;
- a run never tests a mutant whose result was stored before it started;
- each kill costs at most --jobs mutants a second test;
- no test process outlives its killed run, and no run's cgroup is left."""
import random
import sys
import time

import harness

KILLS = 20
# A run that completes before its kill point hands the remaining kill points
# to a new session; this bounds how many sessions a fast machine goes through.
MAX_CYCLES = 6
JOBS = 2
SIGKILL_CODE = -9


def attempt_sections(ws, digests):
    """The start log split at the driver's separators: section name to the
    mutant IDs whose tests started in it, in order; plus failures for
    starts of a source that is no mutant of the reference."""
    by_digest = {digest: mutant for mutant, digest in digests.items()}
    sections, failures, current = {}, [], None
    for digest, value in ws.starts_log():
        if digest is None:
            current = value
            sections[current] = []
        elif digest != ws.original:
            if digest not in by_digest:
                failures.append(f"{current}: a test ran on a source that is no reference mutant ({digest})")
            else:
                sections[current].append(by_digest[digest])
    return sections, failures


def run_rows(session):
    content = harness.read_database(session)
    return content["runs"] if content else []


def is_complete(runs):
    # runs: id, run_id, fingerprint, finished, complete, max_mutants
    return bool(runs) and runs[0][4] == 1


class Reference:
    """The uninterrupted run: its verdicts, its exit code, each mutant's
    source digest, and how long its set-up and its tests took here."""

    def __init__(self, ws):
        ws.mark_starts("reference")
        began = time.monotonic()
        self.run = ws.run(ws.args(jobs=JOBS))
        self.length = time.monotonic() - began
        report = self.run.report()
        self.verdicts = harness.report_verdicts(report)
        self.digests = harness.mutant_digests(report, ws.original_source)
        starts = [t for d, t in ws.starts_log() if d in self.digests.values()]
        self.overhead = min(max(min(starts) - began, 0.0), self.length) if starts else self.length
        self.work = self.length - self.overhead

    def expected_length(self, left):
        return self.overhead + self.work * left / len(self.verdicts)


def body(binary, seed):
    rng = random.Random(seed)
    print(f"seed {seed} (pass it as the second argument to repeat these kill points)")
    failures = []
    with harness.Workspace(binary) as ws:
        try:
            reference = Reference(ws)
        except (ValueError, KeyError, TypeError) as error:
            return [f"the reference run gave no usable report ({error})"]
        digests = reference.digests
        if not reference.verdicts or len(set(digests.values())) != len(digests) or ws.original in digests.values():
            return ["the fixture's mutants must be many and each change the source in its own way: "
                    + reference.run.describe()]
        print(f"reference: {len(digests)} mutants in {reference.length:.1f} s, "
              f"first mutant test after {reference.overhead:.1f} s")
        kills = 0
        for cycle in range(MAX_CYCLES):
            if kills == KILLS:
                break
            made, cycle_failures = session_cycle(ws, reference, rng, f"cycle {cycle}", KILLS - kills)
            kills += made
            failures.extend(cycle_failures)
        sections, log_failures = attempt_sections(ws, digests)
        failures.extend(log_failures)
        if sorted(sections.get("reference", [])) != sorted(digests):
            failures.append("the reference run did not test every mutant once")
        failures.extend(f"cgroup left behind: {path}" for path in ws.leftover_cgroups())
        failures.extend(ws.wait_for_test_processes())
        print(f"{kills} kills")
    return failures


def session_cycle(ws, reference, rng, cycle, budget):
    """One session, killed up to budget times and then run to its end; an
    attempt that completes before its kill point ends the cycle early (the
    remaining kill points go to a new session). Returns the kills made and
    the failures found."""
    session = f"{ws.tmp}/session-{cycle.replace(' ', '-')}.db"
    args = ws.args("--session", session, "--resume", jobs=JOBS)
    stored_before, kills, failures = {}, [], []
    last = None
    while last is None:
        runs = run_rows(session)
        if is_complete(runs):
            print(f"{cycle}: the run had completed when its process was killed")
            break
        name = f"{cycle} final" if len(kills) == budget else f"{cycle} attempt {len(kills)}"
        stored_before[name] = {mutant for _, mutant, _ in harness.stored_results(session)}
        ws.mark_starts(name)
        run = ws.start(args)
        if name.endswith("final"):
            run.wait()
            last = run
            break
        delay = rng.uniform(0.0, reference.expected_length(len(reference.verdicts) - len(stored_before[name])))
        if not run.ended_within(delay):
            run.kill()
        else:
            run.wait()
        if run.code != SIGKILL_CODE:
            print(f"{name}: completed before its kill point at {delay:.2f} s")
            last = run
            break
        kills.append(name)
        failures.extend(f"{name}: {leftover}" for leftover in ws.wait_for_test_processes())
        print(f"{name}: killed after {delay:.2f} s with {len(reference.verdicts) - len(stored_before[name])} "
              "mutants left")
    if last is not None:
        failures.extend(final_report_failures(last, reference, resumed=bool(runs)))
    failures.extend(database_failures(session, reference.verdicts))
    failures.extend(start_failures(ws, reference.digests, cycle, stored_before, kills))
    return len(kills), [f"{cycle}: {failure}" for failure in failures]


def final_report_failures(final, reference, resumed):
    expected = reference.verdicts
    failures = []
    try:
        report = final.report()
        verdicts = harness.report_verdicts(report)
        resume = report["run"]["resume"]
    except (ValueError, KeyError, TypeError):
        return ["the last run gave no report: " + final.describe()]
    if final.code != reference.run.code:
        failures.append(f"the last run's exit code is {final.code}, expected {reference.run.code}")
    if resumed and resume.get("status") != "resumed":
        failures.append(f"the last run did not resume the stored run: {resume!r}")
    failures.extend(f"mutant {mutant}: {verdicts.get(mutant)} after the kills, {expected.get(mutant)} uninterrupted"
                    for mutant in sorted(set(expected) | set(verdicts)) if verdicts.get(mutant) != expected.get(mutant))
    if failures:
        failures.append("--- last run: " + final.describe())
    return failures


def database_failures(session, expected):
    content = harness.read_database(session)
    if content is None:
        return ["no session database was made"]
    failures = []
    runs = content["runs"]
    # runs: id, run_id, fingerprint, finished, complete, max_mutants
    if len(runs) != 1 or runs[0][3:5] != (1, 1):
        failures.append(f"the database should hold one finished, complete run: {[row[:5] for row in runs]!r}")
    keys = [(row[0], row[1]) for row in content["results"]]
    duplicated = sorted({key for key in keys if keys.count(key) > 1})
    if duplicated:
        failures.append(f"result rows stored twice: {duplicated!r}")
    stored = {row[1]: row[2] for row in content["results"]}
    if len(keys) != len(stored):
        failures.append(f"{len(keys)} result rows for {len(stored)} mutants")
    failures.extend(f"mutant {mutant}: {stored.get(mutant)} stored, {expected.get(mutant)} uninterrupted"
                    for mutant in sorted(set(expected) | set(stored)) if stored.get(mutant) != expected.get(mutant))
    if len(content["candidates"]) != len(expected):
        failures.append(f"{len(content['candidates'])} candidate rows, expected {len(expected)}")
    return failures


def start_failures(ws, digests, cycle, stored_before, kills):
    sections, _ = attempt_sections(ws, digests)
    names = [name for name in sections if name.startswith(cycle + " ")]
    failures = []
    for name in names:
        mutants = sections[name]
        twice = sorted({m for m in mutants if mutants.count(m) > 1})
        if twice:
            failures.append(f"{name}: mutants tested twice within one run: {twice!r}")
        again = sorted(set(mutants) & stored_before.get(name, set()))
        if again:
            failures.append(f"{name}: tested mutants whose results were already stored: {again!r}")
    for index, name in enumerate(names):
        if name not in kills:
            continue
        later = set().union(*(sections[n] for n in names[index + 1:]))
        repeated = sorted(set(sections[name]) & later)
        if len(repeated) > JOBS:
            failures.append(f"{name}: the kill cost {len(repeated)} mutants a second test, more than --jobs {JOBS}: "
                            f"{repeated!r}")
    return failures


if __name__ == "__main__":
    if len(sys.argv) not in (2, 3):
        print("usage: kill_resume.py BINARY [SEED]")
        sys.exit(2)
    chosen = int(sys.argv[2]) if len(sys.argv) == 3 else random.SystemRandom().randrange(1 << 32)
    sys.exit(harness.main_guard(lambda: body(sys.argv[1], chosen)))
