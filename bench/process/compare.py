#!/usr/bin/env python3
"""Two builds of zorbek_bench_process in turn, in one sitting, so that their
figures are taken under the same load.

Runs the reference binary and the candidate alternately, `--rounds` times
each (the reference first in odd rounds, second in even ones), with
`--count` iterations a run, and prints for every measure the p50 of each
round, the median of those p50s for both, and the candidate's median over
the reference's. Also prints the core count and the load before and after.

Usage: compare.py --before OLD/zorbek_bench_process --after NEW/zorbek_bench_process
                  [--rounds 6] [--count 200]
"""

import argparse
import os
import re
import statistics
import subprocess
import sys

LINE = re.compile(r"^(?P<name>.+?)\s+n=\d+ p50=(?P<p50>[0-9.]+) ms p95=(?P<p95>[0-9.]+) ms$")


def run_once(binary, count):
    done = subprocess.run([binary, str(count)], capture_output=True, text=True, check=False)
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
    args = parser.parse_args()
    print(f"cores {os.cpu_count()}, load before {load()}, {args.rounds} rounds of {args.count} iterations")
    rounds = {"before": [], "after": []}
    for index in range(args.rounds):
        order = ("before", "after") if index % 2 == 0 else ("after", "before")
        for which in order:
            rounds[which].append(run_once(getattr(args, which), args.count))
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


if __name__ == "__main__":
    main()
