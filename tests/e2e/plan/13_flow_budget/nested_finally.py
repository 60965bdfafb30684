"""Writes a module whose flow analysis multiplies with every nesting level.

A for loop holds ten try statements, each in the finally body of the one
before; each level may import an alias of its own and then break, continue
or raise. The loop stands at module level, directly in a class body, or in
a method, as the first argument says.
"""

import sys

LEVELS = 10


def nested_loop(indent):
    lines = [indent + "for item in items:"]
    indent += "    "
    for level in range(LEVELS):
        body = indent + "    "
        lines.append(indent + "try:")
        for test, prefix, jump in (("a", "t", "break"), ("b", "u", "continue"), ("c", "v", "raise E")):
            lines.append(f"{body}if {test}:")
            lines.append(f"{body}    import typing as {prefix}{level}")
            lines.append(f"{body}    {jump}")
        lines.append(indent + "finally:")
        indent = body
    lines.append(indent + "x: int = 0")
    return lines


def main():
    placement = sys.argv[1]
    if placement == "module":
        lines = nested_loop("")
    elif placement == "class":
        lines = ["class C:"] + nested_loop("    ")
    else:
        lines = ["class C:", "    def m(self):"] + nested_loop("        ")
    sys.stdout.write("\n".join(lines) + "\n")


main()
