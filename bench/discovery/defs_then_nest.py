"""Writes a module of many one-line functions followed by a costly nest.

Usage: defs_then_nest.py DEFS [LEVELS] [class]. DEFS one-line functions
(methods of one class with "class"), then, in the same body, a for loop
holding LEVELS (ten by default) try statements, each in the finally body of
the one before, each level binding an alias of its own and then breaking,
continuing or raising. The flow analysis of that nest multiplies with every
level, so the body's work budget is what ends it: the file shows whether a
body's own statements can spend the allowances of the definitions in it.
Feed the output to bench/discovery.
"""

import sys


def main():
    defs = int(sys.argv[1])
    levels = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    in_class = len(sys.argv) > 3 and sys.argv[3] == "class"
    indent = "    " if in_class else ""
    lines = ["class C:"] if in_class else []
    for i in range(defs):
        lines.append(f"{indent}def f{i}(self): pass" if in_class else f"def f{i}(): pass")
    lines.append(indent + "for item in items:")
    indent += "    "
    for level in range(levels):
        body = indent + "    "
        lines.append(indent + "try:")
        for test, prefix, jump in (("a", "t", "break"), ("b", "u", "continue"), ("c", "v", "raise E")):
            lines.append(f"{body}if {test}:")
            lines.append(f"{body}    import typing as {prefix}{level}")
            lines.append(f"{body}    {jump}")
        lines.append(indent + "finally:")
        indent = body
    lines.append(indent + "x: int = 0")
    sys.stdout.write("\n".join(lines) + "\n")


main()
