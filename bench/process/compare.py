#!/usr/bin/env python3
"""Two builds of zorbek_bench_process in turn, in one sitting, so that their
figures are taken under the same load.

Runs the reference binary and the candidate alternately, `--rounds` times
each (the reference first in odd rounds, second in even ones), with
`--count` iterations a run, and prints for every measure the p50 of each
round, the median of those p50s for both, and the candidate's median over
the reference's; then the same for each measure over the plain
fork/exec/wait of the same run, which takes the load of that moment out of
a figure when the load changes from run to run. Also prints the core count
and the load before and after.

Usage: compare.py --before OLD/zorbek_bench_process --after NEW/zorbek_bench_process
                  [--rounds 6] [--count 200] [--without-writers]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

LINE = re.compile(r"^(?P<name>.+?)\s+n=\d+ p50=(?P<p50>[0-9.]+) ms p95=(?P<p95>[0-9.]+) ms$")


PLAIN = "plain fork/exec/wait of true"


def run_once(binary, count, without_writers):
    command = [binary, str(count)] + (["--without-writers"] if without_writers else [])
    done = subprocess.run(command, capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{binary} failed ({done.returncode}):\n{done.stdout}{done.stderr}")
    figures = {}
    for line in done.stdout.splitlines():
        match = LINE.match(line.strip())
        if match:
            figures[match.group("name")] = float(match.group("p50"))
    return figures


def load():
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--before", required=True, help="the reference build's bench binary")
    parser.add_argument("--after", required=True, help="the candidate build's bench binary")
    parser.add_argument("--rounds", type=int, default=6)
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--without-writers", action="store_true", help="leave out the spawns beside busy threads")
    args = parser.parse_args()
    print(f"cores {os.cpu_count()}, load before {load()}, {args.rounds} rounds of {args.count} iterations")
    rounds = {"before": [], "after": []}
    for index in range(args.rounds):
        order = ("before", "after") if index % 2 == 0 else ("after", "before")
        for which in order:
            rounds[which].append(run_once(getattr(args, which), args.count, args.without_writers))
    print(f"load after {load()}")
    names = [name for name in rounds["before"][0] if all(name in r for r in rounds["after"])]
    for name in names:
        before = [r[name] for r in rounds["before"]]
        after = [r[name] for r in rounds["after"]]
        print(name)
        print("  before p50s: " + " ".join(f"{v:.3f}" for v in before))
        print("  after p50s:  " + " ".join(f"{v:.3f}" for v in after))
        print("  per round:   " + " ".join(f"{a / b:.2f}" for a, b in zip(after, before)))
        b, a = statistics.median(before), statistics.median(after)
        print(f"  median before {b:.3f} ms, after {a:.3f} ms, ratio {a / b:.2f}")
        if name != PLAIN and PLAIN in names:
            b = statistics.median(r[name] / r[PLAIN] for r in rounds["before"])
            a = statistics.median(r[name] / r[PLAIN] for r in rounds["after"])
            print(f"  over the plain fork/exec of its run: median before {b:.3f}, after {a:.3f}, ratio {a / b:.2f}")


if __name__ == "__main__":
    main()
