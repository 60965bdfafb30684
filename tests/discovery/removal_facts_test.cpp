// Removal facts on parsed modules: each row points at a piece of source text
// and says which of the three sets contain its range, exactly as the
// deleting operators will ask.

#include "discovery/removal_facts.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "parsed_source.hpp"

namespace zorbek::discovery {
namespace {

namespace py = ::zorbek::python;
using testing::find_text;
using testing::parse_source;
using testing::ParsedSource;

// One question: is the `occurrence`-th appearance of `text` inside a span of
// each set? `sets` reads "L" (literal_exclusions), "A" (type_alias_values),
// "S" (segment_exclusions) or "-" in that order: "L-S" is a docstring.
struct Probe {
  // Searched for literally, so quotes, braces and parentheses count towards the range: 'a' and
  // ('a') are different questions about the same source.
  std::string_view text;
  // Counts from zero. With two 'Doc.' strings in one source, 0 is the module-level one and 1 the
  // one further down in the function.
  int occurrence;
  // Must be three characters long, because it is compared as a whole with the string membership()
  // builds; a set that does not contain the range still needs its dash.
  std::string_view sets;
};

struct RemovalCase {
  std::string_view name;
  std::string source;
  std::vector<Probe> probes;
};

// Each position is a containment question, not a test for an equal span. A probe smaller than the
// recorded span therefore gets its letter too: [1, 2] inside the alias value tuple[[1, 2]] reads
// LAS just like the whole value.
std::string membership(const RemovalFacts& facts, py::Range range) {
  std::string out;
  out += span_set_contains(facts.literal_exclusions, range.start, range.end) ? 'L' : '-';
  out += span_set_contains(facts.type_alias_values, range.start, range.end) ? 'A' : '-';
  out += span_set_contains(facts.segment_exclusions, range.start, range.end) ? 'S' : '-';
  return out;
}

void check(const std::vector<RemovalCase>& cases) {
  for (const RemovalCase& c : cases) {
    SCOPED_TRACE(c.name);
    ParsedSource source = parse_source(c.source);
    std::optional<RemovalFacts> facts = collect_removal_facts(source.body(), AnalysisCancellation::never());
    // The token never cancels, so missing facts are a failure here. The fatal check leaves check()
    // at once, which skips the remaining rows and keeps the loop below from dereferencing an empty
    // optional.
    ASSERT_TRUE(facts.has_value());
    for (const Probe& probe : c.probes) {
      SCOPED_TRACE(probe.text);
      EXPECT_EQ(membership(*facts, find_text(source, probe.text, probe.occurrence)), probe.sets);
    }
  }
}

// What counts is a plain string as the first statement of a module, class or function body; the
// first statement of an if body does not qualify. The recorded span is the literal alone, so ('a')
// with its parentheses starts one byte too early and reads "---". f'doc' gets its L from the rule
// for whole f-strings, and no S because it has no interpolation.
TEST(RemovalFacts, DocstringsOfModulesClassesAndFunctionsAreExcluded) {
  check({
      {"module docstring", "\"\"\"Doc.\"\"\"\nx = 's'\n", {{"\"\"\"Doc.\"\"\"", 0, "L-S"}, {"'s'", 0, "---"}}},
      {"class docstring", "class C:\n    'Doc.'\n    x = 's'\n", {{"'Doc.'", 0, "L-S"}, {"'s'", 0, "---"}}},
      {"function docstring", "def f():\n    'Doc.'\n    return 's'\n", {{"'Doc.'", 0, "L-S"}, {"'s'", 0, "---"}}},
      {"async function docstring", "async def f():\n    'Doc.'\n", {{"'Doc.'", 0, "L-S"}}},
      {"nested function docstring", "class C:\n    def m(self):\n        'Doc.'\n", {{"'Doc.'", 0, "L-S"}}},
      {"the second statement is no docstring",
       "x = 1\n'Doc.'\ndef f():\n    pass\n    'Doc.'\n",
       {{"'Doc.'", 0, "---"}, {"'Doc.'", 1, "---"}}},
      {"implicit concatenation", "'a' 'b'\n", {{"'a' 'b'", 0, "L-S"}}},
      {"parentheses are not part of the literal", "('a')\n", {{"'a'", 0, "L-S"}, {"('a')", 0, "---"}}},
      {"a bytes literal is no docstring", "b'doc'\n", {{"b'doc'", 0, "---"}}},
      {"an f-string is no docstring but still a whole f-string", "f'doc'\n", {{"f'doc'", 0, "L--"}}},
      {"a string in a docstring position of a statement that is no definition",
       "if x:\n    'a'\n",
       {{"'a'", 0, "---"}}},
      {"an empty module asks nothing", "", {{"", 0, "---"}}},
  });
}

// The annotation has to resolve through an import of typing or typing_extensions; the spelling
// TypeAlias alone is not enough. The bound name decides, so after "as TA" only TA matches. Imports
// count regardless of scope, which is why one inside f() serves a module-level annotation. In the
// row without a value, occurrence 1 picks the annotation, since occurrence 0 is the name in the
// import.
TEST(RemovalFacts, ValuesOfTypeAliasAnnotationsAreExcludedEverywhere) {
  check({
      {"from-imported TypeAlias",
       "from typing import TypeAlias\nJson: TypeAlias = \"dict[str, Json]\"\n",
       {{"\"dict[str, Json]\"", 0, "LAS"}}},
      {"through a renamed module",
       "import typing_extensions as te\nPair: te.TypeAlias = tuple[[1, 2]]\n",
       {{"tuple[[1, 2]]", 0, "LAS"}, {"[1, 2]", 0, "LAS"}}},
      {"a forward reference through the module",
       "import typing_extensions as te\nPair: \"te.TypeAlias\" = [1]\n",
       {{"[1]", 0, "LAS"}}},
      {"without an import", "X: TypeAlias = [1, 2]\n", {{"[1, 2]", 0, "---"}}},
      {"a star import", "from typing import *\nX: TypeAlias = [1, 2]\n", {{"[1, 2]", 0, "LAS"}}},
      {"a relative import", "from .typing import TypeAlias\nX: TypeAlias = [1, 2]\n", {{"[1, 2]", 0, "---"}}},
      {"a dotted module is not typing", "import typing.re\nX: typing.TypeAlias = [1]\n", {{"[1]", 0, "---"}}},
      {"a renamed TypeAlias", "from typing import TypeAlias as TA\nX: TA = [1]\n", {{"[1]", 0, "LAS"}}},
      {"the original name after renaming",
       "from typing import TypeAlias as TA\nX: TypeAlias = [1]\n",
       {{"[1]", 0, "---"}}},
      {"an import anywhere counts", "def f():\n    import typing\nX: typing.TypeAlias = [1]\n", {{"[1]", 0, "LAS"}}},
      {"without a value", "from typing import TypeAlias\nX: TypeAlias\n", {{"TypeAlias", 1, "---"}}},
      {"another annotation", "from typing import TypeAlias\nX: list = [1]\n", {{"[1]", 0, "---"}}},
      {"a subscript annotation", "from typing import TypeAlias\nX: TypeAlias[int] = [1]\n", {{"[1]", 0, "---"}}},
      {"a type statement", "type X = list[int]\n", {{"list[int]", 0, "---"}}},
      {"in a function body", "from typing import TypeAlias\ndef f():\n    X: TypeAlias = [1]\n", {{"[1]", 0, "LAS"}}},
      {"in a class body", "from typing import TypeAlias\nclass C:\n    X: TypeAlias = [1]\n", {{"[1]", 0, "LAS"}}},
      {"the target plays no part", "from typing import TypeAlias\nobj.x: TypeAlias = [1]\n", {{"[1]", 0, "LAS"}}},
  });
}

TEST(RemovalFacts, ForwardReferencesAreComparedWithoutSpacesParenthesesAndComments) {
  // Binds typing and t but not the bare TypeAlias, so most rows differ only in the annotation
  // text, and the row for the bare name has to bring its own from-import.
  const std::string imports = "import typing\nimport typing as t\n";
  // The text inside the quotes is reduced before it is compared. In "typing. # x" followed by
  // "TypeAlias" on the next line, the comment goes up to the line break, the break goes as white
  // space, and typing.TypeAlias is left. Adjacent literals are joined first, so 'typing.'
  // 'TypeAlias' gives the same name.
  check({
      {"plain", imports + "A: 'typing.TypeAlias' = [1]\n", {{"[1]", 0, "LAS"}}},
      {"spaces and parentheses", imports + "A: ' ( typing . TypeAlias ) ' = [1]\n", {{"[1]", 0, "LAS"}}},
      {"a comment", imports + "A: 't.TypeAlias  # comment' = [1]\n", {{"[1]", 0, "LAS"}}},
      {"two lines", imports + "A: '''typing.\nTypeAlias''' = [1]\n", {{"[1]", 0, "LAS"}}},
      {"a comment ends only its line", imports + "A: '''typing. # x\nTypeAlias''' = [1]\n", {{"[1]", 0, "LAS"}}},
      {"no-break space", imports + "A: '\xc2\xa0typing.TypeAlias' = [1]\n", {{"[1]", 0, "LAS"}}},
      {"concatenated", imports + "A: 'typing.' 'TypeAlias' = [1]\n", {{"[1]", 0, "LAS"}}},
      {"two dots", imports + "A: 'a.b.TypeAlias' = [1]\n", {{"[1]", 0, "---"}}},
      {"a module not imported", imports + "A: 'te.TypeAlias' = [1]\n", {{"[1]", 0, "---"}}},
      {"another member", imports + "A: 'typing.List' = [1]\n", {{"[1]", 0, "---"}}},
      {"the bare name with a from-import",
       "from typing import TypeAlias\nA: ' TypeAlias ' = [1]\n",
       {{"[1]", 0, "LAS"}}},
      {"the bare name without one", imports + "A: 'TypeAlias' = [1]\n", {{"[1]", 0, "---"}}},
      {"a bytes annotation", imports + "A: b'typing.TypeAlias' = [1]\n", {{"[1]", 0, "---"}}},
  });
}

// An f-string is a literal exclusion as a whole but a segment exclusion only within its
// interpolations, braces included; a t-string is both as a whole. "b}c{" shows the difference: it
// begins in one interpolation and ends in the next, so no segment span contains it and only the L
// remains. Implicit concatenation makes one literal, so the plain part 'u' reads L as well.
TEST(RemovalFacts, FStringsAndTStringsAreExcludedWholeAndByInterpolation) {
  check({
      {"f-string with interpolations",
       "x = f\"a{b}c{d!r:>{w}}\"\n",
       {{"f\"a{b}c{d!r:>{w}}\"", 0, "L--"},
        {"{b}", 0, "L-S"},
        {"{d!r:>{w}}", 0, "L-S"},
        {"a", 0, "L--"},
        {"c", 0, "L--"},
        {"b}c{", 0, "L--"}}},
      {"implicit concatenation with a plain part",
       "x = 'u' f\"{y}\"\n",
       {{"'u' f\"{y}\"", 0, "L--"}, {"'u'", 0, "L--"}, {"{y}", 0, "L-S"}}},
      {"a string inside an interpolation", "x = f\"{d['k']}\"\n", {{"'k'", 0, "L-S"}}},
      {"t-string", "x = t\"a{b}\"\n", {{"t\"a{b}\"", 0, "L-S"}, {"{b}", 0, "L-S"}}},
      {"an f-string in a call argument", "print(f\"{v}\", 's')\n", {{"{v}", 0, "L-S"}, {"'s'", 0, "---"}}},
      {"an f-string in a default value", "def f(a=f\"{v}\"):\n    pass\n", {{"{v}", 0, "L-S"}}},
  });
}

TEST(RemovalFacts, CancellationGivesNoFacts) {
  std::atomic<std::uint8_t> flag{1};
  // The empty source matters most: there is no statement to visit, yet the result must still be
  // absent. Empty facts would tell a caller that nothing is excluded.
  for (std::string_view text : {"", "'Doc.'\n", "from typing import TypeAlias\nX: TypeAlias = [1]\n"}) {
    SCOPED_TRACE(text);
    ParsedSource source = parse_source(std::string(text));
    EXPECT_FALSE(collect_removal_facts(source.body(), AnalysisCancellation(flag)).has_value());
  }
  // The recording pass stops at its first poll and stays stopped.
  ParsedSource source = parse_source("x = f'{a}'\ny = t'{b}'\n");
  // This pass gets a token that never cancels, so only the recording visitor can stop. It is not
  // run over the body, which does no harm because the source has no annotations.
  TypingImportsVisitor typing(AnalysisCancellation::never());
  RemovalFactsVisitor visitor(typing, AnalysisCancellation(flag));
  visitor.visit_body(source.body());
  EXPECT_TRUE(visitor.stopped);
  // Uncancelled, the f-string would add a literal span and both strings would add segment spans,
  // so empty sets show that nothing was recorded before the stop.
  EXPECT_TRUE(visitor.literal_exclusions.empty());
  EXPECT_TRUE(visitor.segment_exclusions.empty());
}

}  // namespace
}  // namespace zorbek::discovery
