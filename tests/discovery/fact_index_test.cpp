// The fact index on parsed modules: operator tokens, unary signs, `not`
// operands, excluded and annotation spans, symbols and builtin references.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "discovery/binding_lookups.hpp"
#include "discovery/fact_index.hpp"
#include "discovery/parse_module.hpp"
#include "parsed_source.hpp"

namespace zorbek::discovery {
namespace {

// Tests look up offsets in the text and query the index with them, so the two must belong
// together. Members are destroyed in reverse order, which lets the text outlive the parse result
// and the index made from it.
struct Indexed {
  // Held by pointer so that the characters keep their address when the struct is moved; a short
  // std::string stores them inside itself.
  std::unique_ptr<std::string> text;
  ParsedModule parsed;
  FactIndex index;
  std::uint64_t at(std::string_view needle, std::size_t nth = 0) const {
    return testing::text_offset(*text, needle, nth);
  }
};

// The steps build on each other: store the text, parse the stored copy, index the stored parse
// result. The source must parse, since the result is dereferenced.
std::unique_ptr<Indexed> index_of(std::string source) {
  auto out = std::make_unique<Indexed>();
  out->text = std::make_unique<std::string>(std::move(source));
  ModuleParseResult parsed = parse_python_module_for_symbols(*out->text);
  EXPECT_TRUE(parsed.has_value()) << *out->text;
  out->parsed = std::move(*parsed);
  out->index = build_fact_index(out->parsed.module->body, out->parsed.tokens, *out->text);
  return out;
}

bool is_operator_token(const Indexed& m, std::uint64_t offset) {
  return m.index.operator_token_starts.contains(offset);
}

// Both words of a two-word operator count: in `a not in b` the offsets 2 and 6 are in the set, and
// so are `is` and `not` on the second line.
TEST(FactIndex, OperatorTokensOfEveryPairedKeyword) {
  auto m = index_of("a not in b\nc is not d\ne and f or g\n");
  EXPECT_TRUE(is_operator_token(*m, m->at("not")));
  EXPECT_TRUE(is_operator_token(*m, m->at("in")));
  EXPECT_TRUE(is_operator_token(*m, m->at("is")));
  EXPECT_TRUE(is_operator_token(*m, m->at("not", 1)));
  EXPECT_TRUE(is_operator_token(*m, m->at("and")));
  EXPECT_TRUE(is_operator_token(*m, m->at("or")));
}

// The minus in `case -1` belongs to a literal pattern and enters neither set, whereas the one in
// `x = -y` enters both.
TEST(FactIndex, UnarySignsOutsidePatternsOnly) {
  auto m = index_of("x = -y\nmatch v:\n    case -1:\n        pass\n");
  EXPECT_TRUE(is_operator_token(*m, m->at("-")));
  EXPECT_TRUE(m->index.unary_operator_starts.contains(m->at("-")));
  EXPECT_FALSE(is_operator_token(*m, m->at("-", 1)));
  EXPECT_FALSE(m->index.unary_operator_starts.contains(m->at("-", 1)));
}

// Ranges are half-open. In `not ((x))` the operand runs from 8 to 13, both pairs of parentheses
// included. In `(not x)` the parentheses enclose the whole expression, so the operand is x alone,
// 23 to 24.
TEST(FactIndex, NotOperandsWidenOverTheirOwnParentheses) {
  auto m = index_of("a = not ((x))\nb = (not x)\n");
  EXPECT_EQ(fact_not_operand(m->index, m->at("not")), (ByteRange{m->at("(("), m->at("))") + 2}));
  EXPECT_EQ(fact_not_operand(m->index, m->at("not", 1)), (ByteRange{m->at("x)", 1), m->at("x)", 1) + 1}));
  EXPECT_FALSE(fact_not_operand(m->index, 0));
}

// Calls of the plain name print, assert statements, parameter defaults and the test and body of a
// main guard are excluded. The guard is recognised with its operands swapped, but not with != in
// place of ==.
TEST(FactIndex, ExcludedSpans) {
  auto m = index_of(
      "print(a + b)\n"
      "log.print(c + d)\n"
      "assert e\n"
      "def f(x=1 + 2):\n    pass\n"
      "if \"__main__\" == __name__:\n    main()\nelse:\n    other()\n"
      "if __name__ != \"__main__\":\n    never()\n");
  const auto excluded = [&](std::string_view needle) {
    const std::uint64_t s = m->at(needle);
    return span_set_contains(m->index.excluded_spans, s, s + needle.size());
  };
  // The plus lies in an excluded span and is an operator token all the same; the index records the
  // two facts independently.
  EXPECT_TRUE(is_operator_token(*m, m->at("+")));
  EXPECT_TRUE(excluded("a + b"));
  EXPECT_FALSE(excluded("c + d")) << "a method named print";
  EXPECT_TRUE(excluded("assert e"));
  EXPECT_TRUE(excluded("1 + 2"));
  EXPECT_TRUE(excluded("\"__main__\" == __name__"));
  EXPECT_TRUE(excluded("main()"));
  EXPECT_FALSE(excluded("other()")) << "the else body";
  EXPECT_FALSE(excluded("never()"));
}

// The default 1 + 2 follows an annotation without being part of it. `int | None` and `a | b` use
// the same operator, so position tells them apart, not form.
TEST(FactIndex, AnnotationSpans) {
  auto m = index_of("def f(x: int = 1 + 2) -> list[int]:\n    pass\nx: int | None = None\ny = a | b\n");
  const auto annotated = [&](std::string_view needle) {
    const std::uint64_t s = m->at(needle);
    return span_set_contains(m->index.annotation_spans, s, s + needle.size());
  };
  EXPECT_TRUE(annotated("int"));
  EXPECT_TRUE(annotated("list[int]"));
  EXPECT_TRUE(annotated("int | None"));
  EXPECT_FALSE(annotated("1 + 2"));
  EXPECT_FALSE(annotated("a | b"));
}

// A definition begins at its decorator, so @deco already belongs to C.m, and its header counts as
// inside: `class D` gives f.D. Once m has ended, `z = 2` falls back to C.
TEST(FactIndex, SymbolsByInnermostDefinition) {
  auto m = index_of(
      "x = 1\n"
      "class C:\n"
      "    @deco\n"
      "    def m(self):\n"
      "        return 1\n"
      "    z = 2\n"
      "def f():\n"
      "    class D:\n"
      "        def g(self):\n"
      "            pass\n"
      "y = 2\n");
  struct Case {
    std::string_view needle;
    std::optional<std::string> symbol;
  };
  const Case cases[] = {
      {"x = 1", std::nullopt}, {"@deco", "C.m"},        {"return 1", "C.m"}, {"class D", "f.D"},
      {"pass", "f.D.g"},       {"y = 2", std::nullopt}, {"z = 2", "C"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.needle);
    EXPECT_EQ(fact_index_symbol_at(m->index, m->at(c.needle)), c.symbol);
  }
  // The offset equal to a def's end belongs to what encloses it.
  const std::uint64_t m_end = m->at("return 1") + 8;
  EXPECT_EQ(fact_index_symbol_at(m->index, m_end), "C");
  auto flat = index_of("a = 1\nb = a\n");
  EXPECT_EQ(fact_index_symbol_at(flat->index, 0), std::nullopt);
  EXPECT_EQ(fact_index_symbol_at(flat->index, 7), std::nullopt);
}

// At module level position decides: `int(x)` before `int = 3` is the builtin, after it is not. A
// method can run later, so a later module assignment counts against it, and in a loop a binding
// further down reaches the next iteration. A class with a base or a call of vars() rules the
// builtin out without a visible binding.
TEST(FactIndex, BuiltinReferences) {
  struct Case {
    std::string_view name, source, needle;
    // Counts occurrences of the needle from 0, to pick the use and not an assignment in front of
    // it.
    std::size_t nth;
    bool builtin;
  };
  const Case cases[] = {
      {"module level, unbound", "int(x)\n", "int", 0, true},
      {"after a module assignment", "int = 3\nint(x)\n", "int", 1, false},
      {"before a module assignment", "int(x)\nint = 3\n", "int", 0, true},
      {"conditional assignment before", "if c:\n    int = 3\nint(x)\n", "int", 1, false},
      {"method use, module assigns later", "class C:\n    def m(self):\n        return int(x)\nint = 3\n", "int", 0,
       false},
      {"rebound later in the loop", "for v in w:\n    sorted(v)\n    sorted = f\n", "sorted", 0, false},
      {"inside a handler that binds it", "try:\n    pass\nexcept ValueError as KeyError:\n    KeyError\n", "KeyError",
       1, false},
      {"after that handler", "try:\n    pass\nexcept ValueError as KeyError:\n    pass\nKeyError\n", "KeyError", 1,
       true},
      {"comprehension target", "y = [int for int in z]\n", "int", 0, false},
      {"untracked name", "len(x)\n", "len", 0, false},
      {"class with a base", "class C(B):\n    int(x)\n", "int", 0, false},
      {"function that calls vars", "def f():\n    vars()\n    return int(x)\n", "int", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = index_of(std::string(c.source));
    EXPECT_EQ(fact_index_is_builtin_ref(m->index, m->at(c.needle, c.nth), c.needle), c.builtin);
  }
}

// `bc` takes up bytes 4 to 6 and the range ends at 5, so it is cut and left out; the plus at 2
// lies wholly inside.
TEST(FactIndex, TokensInRangeAreThoseWhollyInside) {
  auto m = index_of("a + bc\n");
  const auto tokens = fact_index_tokens_in_range(m->index, 1, 5);
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].kind, python::TokenKind::Plus);
}

}  // namespace
}  // namespace zorbek::discovery
