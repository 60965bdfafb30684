#!/usr/bin/env python3
"""Writes the throughput bench's project: a package `ledger` of several
hundred lines (a small expression evaluator, a key-value config reader, text
and number helpers, and a table of unit conversions) and a unittest suite
that exercises most of it, so that some mutants are killed and some survive,
as in a real project.

The suite repeats its checks `--repeat` times; the default makes one run of
`python3 -m unittest` cost about 0.15 s of CPU on a quiet machine.

Beside it the project holds what a real one does: further modules the
suite never imports and a docs folder (`--extra` files in all), which the
worker copies, their resets and the disk guard's measurements walk too.

Two further shapes stand for the trees zorbek meets in real projects:

- `--shape suite`: about 1,000 files in about 60 folders, most of them small
  data files that a 16-test suite reads (config texts and the values they
  must parse to, and texts that must be refused), as a parser's
  conformance suite does;
- `--shape wide --files N`: the ledger project and its suite beside a
  generated tree of N small files in folders of 25 that no test reads.

And one for a measure of zorbek's own cost with the same work for every
mutant:

- `--shape equal`: the ledger project with a copy of its package module,
  `legacy/ledger_legacy.py`, that no test imports (outside `src`, so that
  the copy can be the only module of a source root): every mutant of the
  copy survives, and each mutant's test is the plain suite.

Usage: make_project.py DIR [--repeat N] [--units N] [--extra N]
       make_project.py DIR --shape suite [--repeat N]
       make_project.py DIR --shape wide [--files N] [--repeat N]
       make_project.py DIR --shape equal [--repeat N] [--units N] [--extra N]
"""

import argparse
import json
import pathlib
import textwrap

MODULE_HEAD = '''\
"""Bookkeeping helpers: expressions, config text, amounts and units."""

import re

__all__ = [
    "Lexer",
    "evaluate",
    "parse_config",
    "format_amount",
    "parse_amount",
    "slugify",
    "wrap",
    "roman",
    "from_roman",
    "run_length",
    "expand_runs",
    "median",
    "convert",
    "Ledger",
]


class Token:
    def __init__(self, kind, text, position):
        self.kind = kind
        self.text = text
        self.position = position

    def __repr__(self):
        return "Token(%r, %r, %d)" % (self.kind, self.text, self.position)


class Lexer:
    OPERATORS = "+-*/%()"

    def __init__(self, text):
        self.text = text
        self.position = 0

    def tokens(self):
        out = []
        while self.position < len(self.text):
            char = self.text[self.position]
            if char.isspace():
                self.position += 1
                continue
            if char.isdigit() or char == ".":
                start = self.position
                while self.position < len(self.text) and (
                    self.text[self.position].isdigit() or self.text[self.position] == "."
                ):
                    self.position += 1
                out.append(Token("number", self.text[start : self.position], start))
                continue
            if char.isalpha() or char == "_":
                start = self.position
                while self.position < len(self.text) and (
                    self.text[self.position].isalnum() or self.text[self.position] == "_"
                ):
                    self.position += 1
                out.append(Token("name", self.text[start : self.position], start))
                continue
            if char in self.OPERATORS:
                out.append(Token("op", char, self.position))
                self.position += 1
                continue
            raise ValueError("unexpected %r at %d" % (char, self.position))
        out.append(Token("end", "", self.position))
        return out


class _Parser:
    def __init__(self, tokens, names):
        self.tokens = tokens
        self.index = 0
        self.names = names

    def peek(self):
        return self.tokens[self.index]

    def take(self):
        token = self.tokens[self.index]
        self.index += 1
        return token

    def expression(self):
        value = self.term()
        while self.peek().kind == "op" and self.peek().text in "+-":
            op = self.take().text
            right = self.term()
            if op == "+":
                value = value + right
            else:
                value = value - right
        return value

    def term(self):
        value = self.factor()
        while self.peek().kind == "op" and self.peek().text in "*/%":
            op = self.take().text
            right = self.factor()
            if op == "*":
                value = value * right
            elif op == "/":
                if right == 0:
                    raise ZeroDivisionError("division by zero")
                value = value / right
            else:
                value = value % right
        return value

    def factor(self):
        token = self.take()
        if token.kind == "number":
            if token.text.count(".") > 1:
                raise ValueError("bad number %r" % token.text)
            return float(token.text) if "." in token.text else int(token.text)
        if token.kind == "name":
            if token.text not in self.names:
                raise KeyError(token.text)
            return self.names[token.text]
        if token.kind == "op" and token.text == "-":
            return -self.factor()
        if token.kind == "op" and token.text == "(":
            value = self.expression()
            closing = self.take()
            if closing.kind != "op" or closing.text != ")":
                raise ValueError("missing ) at %d" % closing.position)
            return value
        raise ValueError("unexpected %r at %d" % (token.text, token.position))


def evaluate(text, names=None):
    parser = _Parser(Lexer(text).tokens(), names or {})
    value = parser.expression()
    if parser.peek().kind != "end":
        raise ValueError("trailing input at %d" % parser.peek().position)
    return value


def parse_config(text):
    sections = {}
    current = sections.setdefault("", {})
    for number, raw in enumerate(text.splitlines(), start=1):
        line = raw.split("#", 1)[0].strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            name = line[1:-1].strip()
            if not name:
                raise ValueError("empty section name on line %d" % number)
            current = sections.setdefault(name, {})
            continue
        if "=" not in line:
            raise ValueError("expected key = value on line %d" % number)
        key, value = (part.strip() for part in line.split("=", 1))
        if not key:
            raise ValueError("empty key on line %d" % number)
        if value.lower() in ("true", "yes", "on"):
            current[key] = True
        elif value.lower() in ("false", "no", "off"):
            current[key] = False
        elif re.fullmatch(r"-?[0-9]+", value):
            current[key] = int(value)
        elif len(value) >= 2 and value[0] == value[-1] and value[0] in "\\"'":
            current[key] = value[1:-1]
        else:
            current[key] = value
    if not sections[""]:
        del sections[""]
    return sections


def format_amount(cents, currency="EUR"):
    sign = "-" if cents < 0 else ""
    cents = abs(cents)
    whole, part = divmod(cents, 100)
    groups = []
    text = str(whole)
    while len(text) > 3:
        groups.insert(0, text[-3:])
        text = text[:-3]
    groups.insert(0, text)
    return "%s%s.%02d %s" % (sign, ",".join(groups), part, currency)


def parse_amount(text):
    text = text.strip()
    negative = text.startswith("-")
    if negative:
        text = text[1:]
    number = text.split(" ", 1)[0].replace(",", "")
    if "." in number:
        whole, part = number.split(".", 1)
        if len(part) > 2:
            raise ValueError("too many decimals in %r" % text)
        part = (part + "00")[:2]
    else:
        whole, part = number, "00"
    cents = int(whole or "0") * 100 + int(part)
    return -cents if negative else cents


def slugify(text, separator="-", limit=48):
    words = re.findall(r"[a-z0-9]+", text.lower())
    slug = separator.join(words)
    if len(slug) > limit:
        slug = slug[:limit].rstrip(separator)
    return slug


def wrap(text, width):
    if width < 1:
        raise ValueError("width must be positive")
    lines = []
    line = ""
    for word in text.split():
        if not line:
            line = word
        elif len(line) + 1 + len(word) <= width:
            line = line + " " + word
        else:
            lines.append(line)
            line = word
    if line:
        lines.append(line)
    return lines


_ROMAN = [
    (1000, "M"), (900, "CM"), (500, "D"), (400, "CD"), (100, "C"), (90, "XC"),
    (50, "L"), (40, "XL"), (10, "X"), (9, "IX"), (5, "V"), (4, "IV"), (1, "I"),
]


def roman(number):
    if number <= 0 or number >= 4000:
        raise ValueError("out of range: %d" % number)
    out = []
    for value, letters in _ROMAN:
        while number >= value:
            out.append(letters)
            number -= value
    return "".join(out)


def from_roman(text):
    values = {"I": 1, "V": 5, "X": 10, "L": 50, "C": 100, "D": 500, "M": 1000}
    total = 0
    previous = 0
    for char in reversed(text.upper()):
        value = values[char]
        if value < previous:
            total -= value
        else:
            total += value
            previous = value
    return total


def run_length(text):
    out = []
    index = 0
    while index < len(text):
        end = index
        while end < len(text) and text[end] == text[index]:
            end += 1
        out.append((text[index], end - index))
        index = end
    return out


def expand_runs(runs):
    return "".join(char * count for char, count in runs)


def median(values):
    if not values:
        raise ValueError("median of nothing")
    ordered = sorted(values)
    middle = len(ordered) // 2
    if len(ordered) % 2 == 1:
        return ordered[middle]
    return (ordered[middle - 1] + ordered[middle]) / 2


class Ledger:
    def __init__(self, currency="EUR"):
        self.currency = currency
        self.entries = []

    def add(self, account, cents, note=""):
        if not account:
            raise ValueError("account required")
        self.entries.append((account, cents, note))
        return len(self.entries)

    def balance(self, account=None):
        return sum(cents for name, cents, _ in self.entries if account is None or name == account)

    def accounts(self):
        return sorted({name for name, _, _ in self.entries})

    def largest(self, count=3):
        ranked = sorted(self.entries, key=lambda entry: abs(entry[1]), reverse=True)
        return ranked[:count]

    def report(self):
        lines = []
        for account in self.accounts():
            lines.append("%-12s %s" % (account, format_amount(self.balance(account), self.currency)))
        lines.append("%-12s %s" % ("total", format_amount(self.balance(), self.currency)))
        return "\\n".join(lines)
'''


def unit_table(count):
    # A table of conversions, each its own small function, as a real module
    # grows them: scaled and offset so that neighbour mutants differ.
    lines = ["", "", "UNITS = {}", ""]
    for i in range(count):
        scale = 3 + (i * 7) % 29
        offset = (i * 5) % 11
        lines += [
            "",
            "def _unit_%d(value, inverse=False):" % i,
            "    if inverse:",
            "        return (value - %d) / %d" % (offset, scale),
            "    return value * %d + %d" % (scale, offset),
            "",
            "",
            "UNITS['u%d'] = _unit_%d" % (i, i),
        ]
    lines += [
        "",
        "",
        "def convert(value, unit, inverse=False):",
        "    if unit not in UNITS:",
        "        raise KeyError(unit)",
        "    return UNITS[unit](value, inverse)",
        "",
    ]
    return "\n".join(lines)


def tests(repeat, units):
    return textwrap.dedent(
        '''\
        import unittest

        import ledger
        from ledger import (Ledger, convert, evaluate, expand_runs, format_amount, from_roman,
                            median, parse_amount, parse_config, roman, run_length, slugify, wrap)

        REPEAT = %d
        CHECKED_UNITS = %d


        class EvaluateTest(unittest.TestCase):
            def test_arithmetic(self):
                for _ in range(REPEAT):
                    self.assertEqual(evaluate("1 + 2 * 3"), 7)
                    self.assertEqual(evaluate("(1 + 2) * 3"), 9)
                    self.assertEqual(evaluate("10 - 4 - 3"), 3)
                    self.assertEqual(evaluate("7 %% 4"), 3)
                    self.assertAlmostEqual(evaluate("1.5 * 4"), 6.0)
                    self.assertEqual(evaluate("-3 + 5"), 2)

            def test_names(self):
                for _ in range(REPEAT):
                    self.assertEqual(evaluate("rate * hours", {"rate": 12, "hours": 3}), 36)
                with self.assertRaises(KeyError):
                    evaluate("missing + 1")

            def test_errors(self):
                for text in ("1 +", "(1", "1 2", "1..2", "$"):
                    with self.assertRaises(ValueError):
                        evaluate(text)
                with self.assertRaises(ZeroDivisionError):
                    evaluate("1 / 0")


        class ConfigTest(unittest.TestCase):
            TEXT = """
            # top comment
            name = "books"
            [limits]
            jobs = 8
            verbose = yes
            quiet = off
            label = plain text
            """

            def test_values(self):
                for _ in range(REPEAT):
                    config = parse_config(self.TEXT)
                    self.assertEqual(config[""], {"name": "books"})
                    self.assertEqual(config["limits"]["jobs"], 8)
                    self.assertIs(config["limits"]["verbose"], True)
                    self.assertIs(config["limits"]["quiet"], False)
                    self.assertEqual(config["limits"]["label"], "plain text")

            def test_errors(self):
                for text in ("[ ]", "novalue", "= 3"):
                    with self.assertRaises(ValueError):
                        parse_config(text)


        class AmountTest(unittest.TestCase):
            def test_format(self):
                for _ in range(REPEAT):
                    self.assertEqual(format_amount(123456789), "1,234,567.89 EUR")
                    self.assertEqual(format_amount(-5), "-0.05 EUR")
                    self.assertEqual(format_amount(100, "USD"), "1.00 USD")

            def test_parse(self):
                for _ in range(REPEAT):
                    self.assertEqual(parse_amount("1,234.5 EUR"), 123450)
                    self.assertEqual(parse_amount("-2"), -200)
                    self.assertEqual(parse_amount(format_amount(98765)), 98765)
                with self.assertRaises(ValueError):
                    parse_amount("1.234")


        class TextTest(unittest.TestCase):
            def test_slugify(self):
                for _ in range(REPEAT):
                    self.assertEqual(slugify("Hello, World!"), "hello-world")
                    self.assertEqual(slugify("a b", separator="_"), "a_b")

            def test_wrap(self):
                for _ in range(REPEAT):
                    self.assertEqual(wrap("one two three four", 9), ["one two", "three", "four"])
                with self.assertRaises(ValueError):
                    wrap("x", 0)

            def test_roman(self):
                for number in range(1, 400):
                    self.assertEqual(from_roman(roman(number)), number)
                self.assertEqual(roman(1994), "MCMXCIV")

            def test_runs(self):
                for _ in range(REPEAT):
                    runs = run_length("aaabccdddd")
                    self.assertEqual(runs, [("a", 3), ("b", 1), ("c", 2), ("d", 4)])
                    self.assertEqual(expand_runs(runs), "aaabccdddd")

            def test_median(self):
                for _ in range(REPEAT):
                    self.assertEqual(median([3, 1, 2]), 2)
                    self.assertEqual(median([4, 1, 2, 3]), 2.5)


        class LedgerTest(unittest.TestCase):
            def test_balance(self):
                for _ in range(REPEAT):
                    book = Ledger()
                    book.add("rent", -90000)
                    book.add("salary", 250000)
                    book.add("rent", -1000)
                    self.assertEqual(book.balance(), 159000)
                    self.assertEqual(book.balance("rent"), -91000)
                    self.assertEqual(book.accounts(), ["rent", "salary"])
                    self.assertEqual(book.largest(1)[0][0], "salary")
                    self.assertIn("total", book.report())


        class UnitTest(unittest.TestCase):
            def test_round_trip(self):
                for _ in range(REPEAT):
                    for index in range(CHECKED_UNITS):
                        unit = "u%%d" %% index
                        self.assertAlmostEqual(convert(convert(2.5, unit), unit, inverse=True), 2.5)

            def test_known(self):
                self.assertEqual(convert(1, "u0"), ledger._unit_0(1))
                with self.assertRaises(KeyError):
                    convert(1, "nope")


        if __name__ == "__main__":
            unittest.main()
        '''
        % (repeat, units)
    )


# The data suite: every topic has a folder of texts that must parse (each
# beside the JSON of its expected sections) and one of texts that must be
# refused; each test reads the folders of its topics.
TOPICS = 28
VALID_CASES = 10
INVALID_CASES = 15
DATA_TESTS = 8


def valid_case(topic, case):
    lines = ["# topic %d case %d" % (topic, case), "name = \"t%d-%d\"" % (topic, case)]
    for section in range(1 + (topic + case) % 3):
        lines += ["", "[section%d]" % section]
        for key in range(2 + (case + section) % 4):
            kind = (topic + case + section + key) % 5
            value = ["yes", "off", str(topic * 100 + case * 10 + key - 7), "'quoted %d'" % key,
                     "plain words %d" % key][kind]
            lines.append("key%d = %s   # %d" % (key, value, kind))
    return "\n".join(lines) + "\n"


INVALID_FORMS = ["[ ]", "novalue here", "= %d", "[]", "key %d", "  = value %d", "[   ]\nkey = 1"]


def invalid_case(topic, case):
    bad = INVALID_FORMS[(topic + case) % len(INVALID_FORMS)]
    if "%d" in bad:
        bad = bad % case
    return "# must be refused\nname = ok\n[fine]\nkey = %d\n%s\n" % (case, bad)


def data_tests():
    per_test = TOPICS // (DATA_TESTS // 2)
    body = [
        "import json",
        "import os",
        "import unittest",
        "",
        "from ledger import parse_config",
        "",
        "DATA = os.path.join(os.path.dirname(__file__), \"data\")",
        "",
        "",
        "def cases(kind, topics):",
        "    for topic in topics:",
        "        folder = os.path.join(DATA, kind, \"topic%02d\" % topic)",
        "        for name in sorted(os.listdir(folder)):",
        "            if name.endswith(\".cfg\"):",
        "                yield os.path.join(folder, name)",
        "",
        "",
        "class DataTest(unittest.TestCase):",
    ]
    for index in range(DATA_TESTS // 2):
        topics = list(range(index * per_test, (index + 1) * per_test))
        body += [
            "    def test_valid_%d(self):" % index,
            "        for path in cases(\"valid\", %r):" % topics,
            "            with open(path, encoding=\"utf-8\") as f:",
            "                text = f.read()",
            "            with open(path[:-4] + \".json\", encoding=\"utf-8\") as f:",
            "                expected = json.load(f)",
            "            self.assertEqual(parse_config(text), expected, path)",
            "",
            "    def test_invalid_%d(self):" % index,
            "        for path in cases(\"invalid\", %r):" % topics,
            "            with open(path, encoding=\"utf-8\") as f:",
            "                text = f.read()",
            "            with self.assertRaises(ValueError, msg=path):",
            "                parse_config(text)",
            "",
        ]
    return "\n".join(body) + "\n"


# Eight of the ledger suite's tests beside the eight data tests.
SUITE_TESTS = ["EvaluateTest", "AmountTest", "TextTest"]


def write_ledger(root, repeat, units):
    package = root / "src" / "ledger"
    package.mkdir(parents=True, exist_ok=True)
    (root / "tests").mkdir(parents=True, exist_ok=True)
    (package / "__init__.py").write_text(MODULE_HEAD + unit_table(units))
    (root / "tests" / "__init__.py").write_text("")
    # Half the conversions are checked: the others' mutants survive.
    (root / "tests" / "test_ledger.py").write_text(tests(repeat, units // 2))


def write_suite(root, repeat):
    write_ledger(root, repeat, 24)
    # The ledger tests the data suite stands beside: 3 + 2 + 3 of them.
    text = (root / "tests" / "test_ledger.py").read_text()
    head, classes = text.split("\nclass ", 1)
    kept = [part for part in ("class " + classes).split("\n\n\nclass ")
            if part.split("(")[0].replace("class ", "") in SUITE_TESTS]
    kept = [part if part.startswith("class ") else "class " + part for part in kept]
    # TextTest keeps three of its five tests.
    kept = [part.replace("    def test_runs(self):", "    def _runs(self):")
                .replace("    def test_median(self):", "    def _median(self):") for part in kept]
    (root / "tests" / "test_ledger.py").write_text(head + "\n" + "\n\n\n".join(kept).split("\n\nif __name__")[0]
                                                   + "\n")
    namespace = {}
    exec(MODULE_HEAD, namespace)
    for topic in range(TOPICS):
        valid = root / "tests" / "data" / "valid" / ("topic%02d" % topic)
        invalid = root / "tests" / "data" / "invalid" / ("topic%02d" % topic)
        valid.mkdir(parents=True, exist_ok=True)
        invalid.mkdir(parents=True, exist_ok=True)
        for case in range(VALID_CASES):
            text = valid_case(topic, case)
            (valid / ("case%02d.cfg" % case)).write_text(text)
            (valid / ("case%02d.json" % case)).write_text(json.dumps(namespace["parse_config"](text), indent=1) + "\n")
        for case in range(INVALID_CASES):
            (invalid / ("case%02d.cfg" % case)).write_text(invalid_case(topic, case))
    (root / "tests" / "test_data.py").write_text(data_tests())
    (root / "README.md").write_text("# ledger\n\nBookkeeping helpers and their conformance data.\n")
    (root / "pyproject.toml").write_text("[project]\nname = \"ledger\"\nversion = \"0.1\"\n")
    docs = root / "docs"
    docs.mkdir(exist_ok=True)
    for i in range(20):
        (docs / ("page%02d.md" % i)).write_text(("# Page %d\n\n" % i) + "Some words of the manual.\n" * 20)


def write_wide(root, repeat, files):
    write_ledger(root, repeat, 24)
    for i in range(files):
        folder = root / "vendor" / ("pkg%03d" % (i // 25 // 20)) / ("mod%03d" % (i // 25))
        if i % 25 == 0:
            folder.mkdir(parents=True, exist_ok=True)
        (folder / ("part%02d.py" % (i % 25))).write_text("def helper_%d(value):\n    return value * %d + 1\n" % (i, i % 7))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir", type=pathlib.Path)
    parser.add_argument("--shape", choices=("ledger", "suite", "wide", "equal"), default="ledger")
    parser.add_argument("--repeat", type=int, default=60)
    parser.add_argument("--units", type=int, default=24)
    parser.add_argument("--extra", type=int, default=120)
    parser.add_argument("--files", type=int, default=10000)
    args = parser.parse_args()
    if args.shape == "suite":
        write_suite(args.dir, args.repeat)
        return
    if args.shape == "wide":
        write_wide(args.dir, args.repeat, args.files)
        return
    write_ledger(args.dir, args.repeat, args.units)
    if args.shape == "equal":
        (args.dir / "legacy").mkdir(exist_ok=True)
        (args.dir / "legacy" / "ledger_legacy.py").write_text((args.dir / "src" / "ledger" / "__init__.py").read_text())
    extra = args.dir / "tools" / "ledger_extra"
    docs = args.dir / "docs"
    extra.mkdir(parents=True, exist_ok=True)
    docs.mkdir(exist_ok=True)
    (extra / "__init__.py").write_text("")
    for i in range(args.extra):
        if i % 3 == 2:
            (docs / ("page%03d.md" % i)).write_text(("# Page %d\n\n" % i) + "Some words of the manual.\n" * 60)
        else:
            body = "".join("def helper_%d_%d(value):\n    return value * %d + %d\n\n\n" % (i, j, j + 2, i)
                           for j in range(25))
            (extra / ("part%03d.py" % i)).write_text(body)


if __name__ == "__main__":
    main()
