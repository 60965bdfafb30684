"""Writes a module of long operator chains, each valid Python.

A query built as one concatenation of 131 string literals, a sum of 127
terms and a sum of 20,000 terms: each is a single chain of one operator,
nested only as deep as the statement that holds it.
"""

import sys


def main():
    query = "(" + " + ".join(['"select "'] + [f'"c{i}, "' for i in range(130)]) + ")"
    lines = [
        "SQL = " + query,
        "SMALL = " + " + ".join(["1"] * 127),
        "TOTAL = " + " + ".join(["1"] * 5000),
        "",
        "def ready(n):",
        "    return n == 0",
    ]
    sys.stdout.write("\n".join(lines) + "\n")


main()
