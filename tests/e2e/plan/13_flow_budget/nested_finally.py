"""Writes a module whose flow analysis multiplies with every nesting level.

A for loop holds try statements, each in the finally body of the one
before; each level may import an alias of its own and then break, continue
or raise. The loop stands at module level, directly in a class body, in a
method or in a function, as the first argument says; the second argument is
the number of levels (ten by default). With "class_in_loop" the loop stands
in a function and its innermost level holds a class of many long
statements, whose text the analysis reads on every visit.
"""

import sys


def nested_loop(indent, levels, innermost):
    lines = [indent + "for item in items:"]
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
    lines.extend(indent + line for line in innermost)
    return lines


def main():
    placement = sys.argv[1]
    levels = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    annotated = ["x: int = 0"]
    if placement == "module":
        lines = nested_loop("", levels, annotated)
    elif placement == "class":
        lines = ["class C:"] + nested_loop("    ", levels, annotated)
    elif placement == "method":
        lines = ["class C:", "    def m(self):"] + nested_loop("        ", levels, annotated)
    elif placement == "function":
        lines = ["def f():"] + nested_loop("    ", levels, annotated)
    else:
        display = "[" + ", ".join(["0"] * 80) + "]"
        innermost = ["class K:"] + [f"    a{i} = {display}" for i in range(500)] + annotated
        lines = ["def f():"] + nested_loop("    ", levels, innermost)
    sys.stdout.write("\n".join(lines) + "\n")


main()
