// Accept/reject tables (rows CPython's grammar rejects, rows it accepts,
// including syntax newer than the machine's CPython), unsupported-syntax
// reports and the shape of selected trees.

#include <gtest/gtest.h>

#include "python/parse.hpp"
#include "tree_dump.hpp"

namespace zorbek::python {
namespace {

// The name only labels failures through SCOPED_TRACE; the source is what gets parsed. Because it
// is a view, a row can carry a NUL byte if its length is given: "x = 1\0\n" is passed with length
// 7, where a plain literal would stop after 5 characters.
struct Row {
  std::string_view name;
  std::string_view source;
};

// Each row must end in SyntaxErrors, with no module and exactly one error. Doubled backslashes
// leave an escape for the Python side: '\\x1' arrives as a backslash, x and 1, while \xc3\xa9 in a
// C++ literal is already two raw bytes. A C++ hex escape swallows every hex digit that follows it,
// so the character after one must not be 0-9 or a-f. Lexical rows such as "x = 1__0" and grammar
// rows such as "f(a=1, b)" are held to the same result.
constexpr Row k_must_fail[] = {
    {"call target", "f() = 1\n"},
    {"literal target", "1 = x\n"},
    {"operator target", "a + 1 = 2\n"},
    {"yield target", "x = yield = 1\n"},
    {"augmented tuple", "(a, b) += 1\n"},
    {"augmented list", "[a] += 1\n"},
    {"augmented call", "f() += 1\n"},
    {"annotated tuple", "a, b: int\n"},
    {"annotated list", "[a]: int\n"},
    {"delete call", "del f()\n"},
    {"delete starred", "del *a\n"},
    {"positional after keyword", "f(a=1, b)\n"},
    {"positional after **", "f(**k, a)\n"},
    {"* after **", "f(**k, *a)\n"},
    {"generator not sole argument", "f(a, b for b in c)\n"},
    {"generator with trailing comma", "f(x for x in y,)\n"},
    {"keyword expression", "f(a.b=1)\n"},
    {"keyword True", "f(True=1)\n"},
    {"class generator base", "class A(x for x in y): pass\n"},
    {"print statement", "print x\n"},
    {"exec statement", "exec \"x\"\n"},
    {"walrus statement", "x := 1\n"},
    {"walrus in assignment", "y = x := 1\n"},
    {"walrus on attribute", "(a.b := 1)\n"},
    {"walrus as dict key", "{a := 1: 2}\n"},
    {"starred group", "(*a)\n"},
    {"starred in comprehension", "[*a for a in b]\n"},
    {"dict unpacking in comprehension", "{**a for a in b}\n"},
    {"missing else", "x = a if b\n"},
    {"lambda in operator", "x = 1 + lambda: 2\n"},
    {"not after comparison", "a == not b\n"},
    {"double semicolon", "x = 1;;\n"},
    {"trailing comma import", "from a import b,\n"},
    {"star import in parens", "from a import (*)\n"},
    {"dotted as name", "import a as b.c\n"},
    {"default before non-default", "def f(a=1, b): pass\n"},
    {"slash first", "def f(/, a): pass\n"},
    {"slash after star", "def f(*, a, /): pass\n"},
    {"bare star only", "def f(*): pass\n"},
    {"bare star then kwargs", "def f(*, **k): pass\n"},
    {"two stars", "def f(*a, *b): pass\n"},
    {"vararg default", "def f(*a=1): pass\n"},
    {"after kwargs", "def f(**k, a): pass\n"},
    {"lambda default before non-default", "lambda a=1, b: 0\n"},
    {"empty type params", "def f[](): pass\n"},
    {"tuple bound", "def f[*T: int](): pass\n"},
    {"except star bare", "try:\n    pass\nexcept*:\n    pass\n"},
    {"except mixed", "try:\n    pass\nexcept A:\n    pass\nexcept* B:\n    pass\n"},
    {"except tuple with as", "try:\n    pass\nexcept A, B as e:\n    pass\n"},
    {"try alone", "try:\n    pass\nx = 1\n"},
    {"else without except", "try:\n    pass\nelse:\n    pass\n"},
    {"match star subject", "match *a:\n    case 1: pass\n"},
    {"case outside match", "case 1:\n    pass\n"},
    {"match without case", "match x:\n    y = 1\n"},
    {"pattern f-string", "match x:\n    case f'{y}': pass\n"},
    {"pattern keyword then positional", "match x:\n    case C(a=1, b): pass\n"},
    {"pattern wildcard capture", "match x:\n    case 1 as _: pass\n"},
    {"pattern bare star", "match x:\n    case *a: pass\n"},
    {"complex needs imaginary", "match x:\n    case 1 + 2: pass\n"},
    {"bad number 01", "x = 01\n"},
    {"bad number 1__0", "x = 1__0\n"},
    {"bad number 1_", "x = 1_\n"},
    {"bad number 1e", "x = 1e\n"},
    {"bad number 0x", "x = 0x\n"},
    {"bad number 0b2", "x = 0b102\n"},
    {"bad number 0o8", "x = 0o8\n"},
    {"number glued name", "x = 1abc\n"},
    {"float attribute", "x = 1.__class__\n"},
    {"short \\x", "x = '\\x1'\n"},
    {"short \\u", "x = '\\u12'\n"},
    {"big \\U", "x = '\\U00110000'\n"},
    {"unknown \\N", "x = '\\N{NO SUCH CHARACTER NAME}'\n"},
    {"malformed \\N", "x = '\\N'\n"},
    {"bytes non-ASCII", "x = b'\xc3\xa9'\n"},
    {"bytes and str", "x = b'a' 'b'\n"},
    {"ur prefix", "x = ur'a'\n"},
    {"unterminated string", "x = 'abc\n"},
    {"unterminated triple", "x = '''abc\n"},
    {"unterminated f-string", "x = f'abc\n"},
    {"f-string empty field", "f'{}'\n"},
    {"f-string bad conversion", "f'{x!z}'\n"},
    {"f-string empty conversion", "f'{x!}'\n"},
    {"f-string single brace", "f'a}b'\n"},
    {"f-string unclosed field", "f'{x'\n"},
    {"unexpected indent", "x = 1\n    y = 2\n"},
    {"expected indent", "if x:\npass\n"},
    {"bad dedent", "if x:\n        a\n    b\n"},
    {"tab inconsistency", "if x:\n\tif y:\n        a\n"},
    {"unmatched paren", "x = (1]\n"},
    {"unclosed paren", "x = (1\n"},
    {"stray close", "x = 1)\n"},
    {"continuation at end", "x = 1 \\"},
    {"continuation garbage", "x = 1 \\ y\n"},
    {"invalid character", "x = 1 \xe2\x82\xac 2\n"},
    {"invalid identifier start", "\xe2\x80\xbfx = 1\n"},
    {"dollar", "x = $a\n"},
    {"NUL byte", std::string_view("x = 1\0\n", 7)},
    {"invalid UTF-8", "x = '\xff'\n"},
    {"overlong UTF-8", "x = '\xc0\xaf'\n"},
    {"surrogate UTF-8", "x = '\xed\xa0\x80'\n"},
    {"async without def", "async x = 1\n"},
    {"decorator on statement", "@d\nx = 1\n"},
    {"with as starred tuple", "with a as b, c d:\n    pass\n"},
    {"return two values no comma", "return a b\n"},
};

// Each row must end in Parsed and pass check_invariants. The rows named "compile-time" hold
// programs that CPython refuses only after parsing, when it builds symbol tables or bytecode, so a
// parser that refused "break" outside a loop would be too strict. Several rows come in contrast to
// the table above: "{d := 4}" is a valid set while "{a := 1: 2}" is not a valid dict, and "except
// A, B:" is accepted without "as" but refused with it.
constexpr Row k_must_parse[] = {
    {"empty", ""},
    {"only comments", "# a\n\n   # b\n"},
    {"no final newline", "x = 1"},
    {"crlf", "if x:\r\n    y = 1\r\n"},
    {"lone cr", "if x:\r    y = 1\r"},
    {"bom", "\xef\xbb\xbfx = 1\n"},
    {"compile-time: break outside loop", "break\n"},
    {"compile-time: return outside function", "return 1\n"},
    {"compile-time: nonlocal at module level", "nonlocal x\n"},
    {"compile-time: duplicate parameters", "def f(a, a): pass\n"},
    {"compile-time: duplicate keywords", "f(a=1, a=2)\n"},
    {"compile-time: await outside async", "await x\n"},
    {"compile-time: starred alone", "*a = 1\n"},
    {"compile-time: default except first", "try:\n    pass\nexcept:\n    pass\nexcept E:\n    pass\n"},
    {"glued keyword number", "x = 1if y else 2\n"},
    {"number forms", "x = [0, 00, 0_0, 0x_f, 0o7, 0b1, 1_000.0_1e1_0j, .5, 5., 1e-3, 09.5, 00j]\n"},
    {"escapes", "x = '\\x41\\u00e9\\U0001F600\\N{LATIN SMALL LETTER A}\\101\\d'\ny = b'\\xff\\u'\n"},
    {"string prefixes", "x = rb'a' Rb'b' bR'c' BR'd'\ny = u'e' R'f' F'{g}' rf'{h}' fR'{i}'\n"},
    {"match statement",
     "match p:\n    case [1, *rest] | (2, 3) as whole if whole: pass\n    case {'k': v, **others}: pass\n    case "
     "Point(x=0, y=_): pass\n    case -1 + 2j | None | True | a.b.c: pass\n    case _: pass\n"},
    {"match as name", "match = 1\nmatch.x = 2\nmatch(a)\nprint(match)\n"},
    {"match call subject", "match(x):\n    case 1: pass\n"},
    {"match tuple subject", "match a, *b:\n    case _: pass\n"},
    {"case and type as names", "case = type = _ = 1\ntype(x)\ntype = 2\n"},
    {"parenthesized with", "with (open(a) as f, open(b) as g,):\n    pass\n"},
    {"with tuple as", "with (a, b) as c:\n    pass\n"},
    {"with yield", "def f():\n    with (yield):\n        pass\n"},
    {"walrus forms", "if (n := 1) > 0 and [y := 2]:\n    a[b := 1]\n    f(c := 3)\n    {d := 4}\n"},
    {"positional-only", "def f(a, /, b, *, c=1, **k): pass\nlambda x=1, /: 0\n"},
    {"except star", "try:\n    pass\nexcept* (A, B) as e:\n    pass\n"},
    {"star subscript", "a[*b]\na[1, *c]\n"},
    {"star annotation", "def f(*args: *Ts): pass\n"},
    {"type params", "def f[T: int = str, *Ts = *tuple[int], **P = [int]](x: T) -> T: pass\nclass C[T]: pass\n"},
    {"type statement", "type X[T] = list[T]\ntype Y = int\n"},
    {"nested f-string quotes", "f'{f'{x}'}'\nf\"{'a' + \"b\"}\"\n"},
    {"nested format specs", "f'{a:{b:{c}}}'\nf'{x!r:>{w}.{p}}'\nf'{x=}' f'{x = !r:^20}'\n"},
    {"f-string multi-line field", "f'{\n  x # comment\n}'\n"},
    {"f-string backslash in field", "f'{\"\\n\".join(a)}'\n"},
    {"f-string walrus spec", "f'{x:=10}'\n"},
    {"f-string not-equal", "f'{a!=b}'\n"},
    {"f-string doubled braces", "f'{{}} {{{x}}}'\n"},
    {"t-string", "t'a{b}c' t'{d!r:>{e}}'\n"},
    {"unparenthesized except tuple", "try:\n    pass\nexcept A, B:\n    pass\n"},
    {"decorators", "@a.b(c)\n@(d)\n@e[0]\nasync def f(): pass\n"},
    {"global nonlocal", "def f():\n    global a, b\n    def g():\n        nonlocal c\n"},
    {"yield forms", "def f():\n    x = yield\n    y = yield from z\n    await (yield 1, 2)\n    return *a, b\n"},
    {"unicode identifiers", "\xc3\xa9t\xc3\xa9 = 1\n\xef\xac\x81 = 2\n"},
    {"semicolons", "x = 1; y = 2;\n"},
    {"deep else chain", "if a:\n    pass\nelif b:\n    pass\nelif c: pass\nelse:\n    pass\n"},
    {"slices", "a[:]; a[::]; a[1:2, ::3]; a[b:c:d]; a[(x := 1):]\n"},
    {"dicts and sets", "{}; {**a, 'k': v}; {a, *b}; {k: v for k, v in d}; {x for x in y}\n"},
    {"comprehension forms", "[x async for x in y if a if b for z in w]\n(x for x in y)\nf(x for x in y)\n"},
    {"conditional lambda", "f = lambda: a if b else lambda *c, **d: 0\n"},
    {"star targets", "a, *b = c\n[a, (b, *c)] = d\nfor *x, y in z: pass\n"},
    {"form feed indentation", "if x:\n\f    y = 1\n"},
};

// Runs the reject table through parse_module. The checks are EXPECTs, so one wrongly accepted row
// is reported under its name and the loop goes on to the rows after it.
TEST(PythonParser, RejectsWhatCPythonRejects) {
  for (const Row& r : k_must_fail) {
    SCOPED_TRACE(r.name);
    ParseResult res = parse_module(r.source);
    EXPECT_EQ(res.outcome, ParseOutcome::SyntaxErrors) << r.source;
    // A refused source must leave no partial tree behind. check_invariants depends on the same
    // convention: a null module tells it that there is nothing to walk.
    EXPECT_EQ(res.module, nullptr);
    // A wrongly accepted row has already been reported by the outcome check; this keeps the index
    // below from reaching into the error list of such a row.
    if (res.outcome == ParseOutcome::SyntaxErrors) {
      EXPECT_EQ(res.syntax_errors.size(), 1u);
      EXPECT_FALSE(res.syntax_errors[0].message.empty());
    }
  }
}

// Runs the accept table and checks the resulting trees as well, so a row fails both when it is
// refused and when it parses into nodes with inconsistent ranges.
TEST(PythonParser, AcceptsWhatCPythonAccepts) {
  for (const Row& r : k_must_parse) {
    SCOPED_TRACE(r.name);
    ParseResult res = parse_module(r.source);
    // The streamed text is evaluated only when the check fails. It shows the first error and its
    // offset, and the empty() tests are needed because an outcome other than Parsed need not come
    // with a syntax error.
    EXPECT_EQ(res.outcome, ParseOutcome::Parsed)
        << r.source << "\n"
        << (res.syntax_errors.empty() ? "" : res.syntax_errors[0].message) << " at "
        << (res.syntax_errors.empty() ? 0 : res.syntax_errors[0].offset);
    // Comparing with an empty text, rather than testing for one, makes gtest print the first
    // violation found. If the row was refused, the module is null and only the tokens are checked.
    EXPECT_EQ(testing::check_invariants(r.source, res), "");
  }
}

// A module with no statement has no token before its end marker; the parse
// still ends at that marker, without looking before the first token.
TEST(PythonParser, EmptyModules) {
  // Sources with nothing to execute: no bytes at all, blank lines, a comment with no newline after
  // it, and a backslash joined to the end of its line.
  for (const std::string_view source : {"", "\n", "# only a comment", "\n\n  \n", "\\\n"}) {
    SCOPED_TRACE(source);
    ParseResult res = parse_module(source);
    if (res.outcome != ParseOutcome::Parsed) {
      continue;  // a lone line continuation is refused, like CPython does
    }
    // An ASSERT because the next line dereferences the module. It leaves the whole test, not just
    // this round of the loop.
    ASSERT_NE(res.module, nullptr);
    EXPECT_TRUE(res.module->body.empty());
    EXPECT_EQ(testing::check_invariants(source, res), "");
  }
  // The loop skips any source that does not parse, so this separate check pins down that the empty
  // text is accepted and not merely skipped.
  EXPECT_EQ(parse_module("").outcome, ParseOutcome::Parsed);
}

// Pairs a source with one kind that must be among its reports. Further reports for the same source
// are allowed.
struct UnsupportedRow {
  std::string_view source;
  UnsupportedSyntaxKind kind;
};

// Syntax newer than Python 3.10 must still give a Parsed outcome, with the newer construct listed
// in unsupported_syntax instead of syntax_errors.
TEST(PythonParser, ReportsSyntaxNewerThan310WithoutFailing) {
  const UnsupportedRow rows[] = {
      {"try:\n    pass\nexcept* E:\n    pass\n", UnsupportedSyntaxKind::ExceptStar},
      {"a[*b]\n", UnsupportedSyntaxKind::StarInSubscript},
      {"def f(*a: *Ts): pass\n", UnsupportedSyntaxKind::StarAnnotation},
      {"def f[T](): pass\n", UnsupportedSyntaxKind::TypeParameters},
      {"type X = int\n", UnsupportedSyntaxKind::TypeAliasStatement},
      {"f'{f'{x}'}'\n", UnsupportedSyntaxKind::FStringNestedQuote},
      {"f'{x # c\n}'\n", UnsupportedSyntaxKind::FStringComment},
      {"class C[T = int]: pass\n", UnsupportedSyntaxKind::TypeParameterDefault},
      {"t'{x}'\n", UnsupportedSyntaxKind::TemplateString},
      {"try:\n    pass\nexcept A, B:\n    pass\n", UnsupportedSyntaxKind::UnparenthesizedExceptTuple},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.source);
    ParseResult res = parse_module(r.source);
    // Ends the test at the first refused row, since the reports of a failed parse would say
    // nothing about the kind being looked for.
    ASSERT_EQ(res.outcome, ParseOutcome::Parsed);
    bool found = false;
    for (const auto& u : res.unsupported_syntax) {
      // The kind may stand anywhere in the list: "class C[T = int]" uses type parameters as well
      // as a default for one. Or-ing with the earlier result keeps a later report of another kind
      // from undoing a match.
      found = found || u.kind == r.kind;
    }
    EXPECT_TRUE(found);
    // Ties the version table to the rows: a construct reported as too new for 3.10 must have a
    // minor version of at least 11, as except* does.
    EXPECT_GT(unsupported_syntax_minor_version(r.kind), 10);
  }
  // The counterpart to the rows above: match statements and parenthesized with items belong to
  // Python 3.10, so neither may be reported.
  ParseResult plain = parse_module("match x:\n    case 1: pass\nwith (a as b): pass\n");
  EXPECT_TRUE(plain.unsupported_syntax.empty());
}

// Parses one small source after another and checks how its parts are filed in the tree. The
// sources are named views because node ranges are byte offsets to be cut out of them. The result
// variable is reused, so the node pointers of one section are read only before the next parse
// replaces it.
TEST(PythonParser, TreeShapes) {
  std::string_view src = "if a:\n    pass\nelif b:\n    pass\nelse:\n    pass\n";
  ParseResult r = parse_module(src);
  ASSERT_EQ(r.outcome, ParseOutcome::Parsed);
  const auto* s = as<If>(r.module->body[0]);
  ASSERT_NE(s, nullptr);
  // The leading "if" keeps its test and body on the If node itself; only "elif" and "else" become
  // clauses, which makes two here.
  ASSERT_EQ(s->clauses.size(), 2u);
  EXPECT_NE(s->clauses[0]->test, nullptr);
  // A null test is what marks the else clause; the elif clause before it has one.
  EXPECT_EQ(s->clauses[1]->test, nullptr);
  // A clause's range starts at its keyword. The first two lines take 6 and 9 bytes, so "elif" is
  // found at offset 15.
  EXPECT_EQ(src.substr(s->clauses[0]->range.start, 4), "elif");

  std::string_view dec = "@d\ndef f(a, /, b=1, *c, d, **e) -> int: pass\n";
  r = parse_module(dec);
  const auto* f = as<FunctionDef>(r.module->body[0]);
  ASSERT_NE(f, nullptr);
  // The range of a decorated function starts at the "@" of its first decorator, not at "def",
  // which stands at offset 3.
  EXPECT_EQ(f->range.start, 0u);
  // The markers sort the parameters: a stands before "/" and is positional-only, b is an ordinary
  // one, and d follows *c and is keyword-only. *c and **e have fields of their own and are not
  // counted in the lists.
  EXPECT_EQ(f->parameters->posonlyargs.size(), 1u);
  EXPECT_EQ(f->parameters->args.size(), 1u);
  EXPECT_EQ(f->parameters->kwonlyargs.size(), 1u);
  EXPECT_EQ(f->parameters->vararg->name->text, "c");
  EXPECT_EQ(f->parameters->kwarg->name->text, "e");
  // The parameters' range includes the opening parenthesis, so it does not start at the first
  // parameter.
  EXPECT_EQ(dec.substr(f->parameters->range.start, 1), "(");

  std::string_view call = "f(a, *b, k=1, **kw)\n";
  r = parse_module(call);
  const auto* c = as<Call>(as<ExprStmt>(r.module->body[0])->value);
  ASSERT_NE(c, nullptr);
  // Unpackings are filed by their stars: *b counts as a positional argument beside a, and **kw as
  // a keyword beside k=1.
  EXPECT_EQ(c->arguments->args.size(), 2u);
  EXPECT_EQ(c->arguments->keywords.size(), 2u);
  // The arguments' range takes in both parentheses but not the callee: bytes 1 up to 19 of this
  // source.
  EXPECT_EQ(call.substr(c->arguments->range.start, c->arguments->range.end - c->arguments->range.start),
            "(a, *b, k=1, **kw)");

  std::string_view str = "x = 'a\\n' \"b\"\n";
  r = parse_module(str);
  const auto* k = as<Constant>(as<Assign>(r.module->body[0])->value);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->value_kind, ConstantKind::Str);
  // Adjacent literals make one Constant that still remembers its two pieces. The value is decoded
  // and joined: the escape in the first piece becomes a real newline, giving three characters.
  EXPECT_EQ(k->parts.size(), 2u);
  EXPECT_EQ(k->value, "a\nb");

  std::string_view fs = "f'{x!r:>{w}} {y=}'\n";
  r = parse_module(fs);
  const auto* js = as<JoinedStr>(as<ExprStmt>(r.module->body[0])->value);
  ASSERT_NE(js, nullptr);
  const auto* part = as<FStringPart>(js->parts[0]);
  ASSERT_NE(part, nullptr);
  // The elements alternate as written: the field for x, the single space between the fields, and
  // the field for y.
  ASSERT_EQ(part->elements.size(), 3u);
  const auto* i0 = as<Interpolation>(part->elements[0]);
  ASSERT_NE(i0, nullptr);
  EXPECT_EQ(i0->conversion, Conversion::Repr);
  EXPECT_TRUE(i0->has_format_spec);
  // The format spec is itself a list of elements, here the literal ">" and the nested field {w}.
  EXPECT_EQ(i0->format_spec.size(), 2u);
  const auto* i2 = as<Interpolation>(part->elements[2]);
  ASSERT_NE(i2, nullptr);
  // For a field ending in "=", the source text up to and including the sign is kept, because
  // Python prints it in front of the value.
  EXPECT_EQ(i2->debug_text, "y=");

  r = parse_module("\xef\xac\x81 = 1\n");  // the "fi" ligature normalizes to "fi"
  // The identifier holds the normalized two letters, while the source spells it in three bytes, so
  // its length cannot stand in for the length of the range.
  EXPECT_EQ(as<Name>(as<Assign>(r.module->body[0])->targets[0])->id, "fi");

  r = parse_module("match x:\n    case [a, *_] | b: pass\n    case (c as d): pass\n    case e.f: pass\n");
  const auto* m = as<Match>(r.module->body[0]);
  ASSERT_NE(m, nullptr);
  // One alternative that always matches is enough: the bare name b captures any subject, even
  // though the sequence pattern before it can fail.
  EXPECT_TRUE(is_irrefutable(*m->cases[0]->pattern));
  // Parentheses and "as" add no condition, so the capture c inside decides the answer.
  EXPECT_TRUE(is_irrefutable(*m->cases[1]->pattern));
  // A dotted name is looked up and compared with the subject, unlike a bare name, so it can fail
  // to match.
  EXPECT_FALSE(is_irrefutable(*m->cases[2]->pattern));
}

}  // namespace
}  // namespace zorbek::python
