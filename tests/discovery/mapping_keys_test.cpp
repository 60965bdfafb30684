// Number literal values as mapping keys compare them, the collision spans of
// mapping patterns, and what the fact index and the token operators make of
// those spans.

#include "discovery/mapping_keys.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "discovery/fact_index.hpp"
#include "parsed_source.hpp"
#include "test_bed.hpp"

namespace zorbek::discovery {
namespace {

namespace py = ::zorbek::python;
using testing::parse_source;
using testing::ParsedSource;

// Turns Python literals and mapping patterns into parsed trees and checks what the key comparison
// makes of them. Each test is a table of source text and expected results: value_of or
// match_source builds the module, one function under test reads the node, and the render overloads
// turn an optional result into text so that one string comparison covers both presence and value.
// The first tests settle what a single literal equals, the middle ones which key tokens would
// collide with another key when flipped, and the last two that the fact index and the token
// operators leave those tokens alone.
std::string render(std::optional<double> v) { return v ? fmt::format("{}", *v) : "none"; }

// Formatting keeps the sign of a zero, so (-0, -2) and (0, -2) are different strings here although
// the doubles compare equal.
std::string render(std::optional<ComplexValue> v) { return v ? fmt::format("({}, {})", v->real, v->imag) : "none"; }

// A key value is one of two alternatives. Whatever is not a UnitKey must be a ComplexKey, because
// std::get throws on another alternative.
std::string render(std::optional<MappingKeyValue> v) {
  if (!v) {
    return "none";
  }
  if (const auto* unit = std::get_if<UnitKey>(&*v)) {
    return fmt::format("Unit({})", unit->value);
  }
  const auto& c = std::get<ComplexKey>(*v);
  return fmt::format("Complex({}, {})", c.real, c.imag);
}

// `x = <expression>`: the source and its value expression.
struct Valued {
  // Owns the tree that value points into, so a Valued must stay alive as long as its expression is
  // used. The text sits behind a unique_ptr, which keeps its address when the struct is moved.
  ParsedSource source;
  const py::Expr* value = nullptr;
};

// Wraps the expression in an assignment so that it parses as a statement. When parsing fails,
// parse_source hands back an empty module and value stays null, which is why the callers assert on
// it before dereferencing.
Valued value_of(std::string_view expression) {
  Valued v{parse_source("x = " + std::string(expression) + "\n"), nullptr};
  if (!v.source.body().empty()) {
    v.value = py::as<py::Assign>(v.source.body()[0])->value;
  }
  return v;
}

// The mapping pattern of `match v: case <pattern>: pass`.
const py::MatchMapping* mapping_of(const ParsedSource& source) {
  // Needs a module whose first statement is a match with at least one case; the other statements
  // and cases are not looked at.
  const auto* match = py::as<py::Match>(source.body()[0]);
  return py::as<py::MatchMapping>(match->cases[0]->pattern);
}

std::string match_source(std::string_view pattern) {
  return "match v:\n    case " + std::string(pattern) + ":\n        pass\n";
}

// ---- Wide integers -----------------------------------------------------------

struct IntegerCase {
  std::string_view name;
  std::string text;
  // Empty when the text is no integer or its value does not fit in a finite binary64.
  std::optional<double> expected;
};

// The conversion keeps the top 64 bits, rounds them to the 53 bits of a double with ties to even,
// and scales back by the number of dropped bits. For 2^65 + 2^12 + 1, a 66-bit number, two bits
// are dropped and 2^63 + 2^10 remains. Doubles are 2^11 apart there, so this is an exact tie; it
// goes down to 2^63, and scaling by 4 gives 2^65.
TEST(MappingKeys, IntegerLiteralsTruncateToTheirTop64BitsBeforeRounding) {
  const double two_64 = std::ldexp(1.0, 64);
  const double two_65 = std::ldexp(1.0, 65);
  // The largest power of two that a finite binary64 can hold; the next one, 2^1024, is already out
  // of range.
  const double two_1023 = std::ldexp(1.0, 1023);
  // The long rows sit on both sides of the range limit in each base. In octal, a leading 1 and 341
  // zeros is 2^(341*3) = 2^1023, and one more zero makes 2^1026. In hexadecimal, 8 and 255 zeros
  // is 2^(3 + 255*4) = 2^1023. The row of 1024 binary ones has an allowed length, but its top 64
  // bits round up to 2^64, and scaling by the 960 dropped bits gives 2^1024.
  const std::vector<IntegerCase> cases = {
      {"zero", "0", 0.0},
      {"underscores", "1_000", 1000.0},
      {"hexadecimal", "0xfF", 255.0},
      {"octal", "0o17", 15.0},
      {"binary", "0B101", 5.0},
      {"largest 64-bit value rounds to the nearest binary64", "18446744073709551615", two_64},
      {"2^64 decimal", "18446744073709551616", two_64},
      {"2^64 with underscores", "18_446_744_073_709_551_616", two_64},
      {"2^64 hexadecimal", "0x1_0000_0000_0000_0000", two_64},
      {"2^64 octal", "0o2" + std::string(21, '0'), two_64},
      {"2^64 binary", "0b1" + std::string(64, '0'), two_64},
      {"leading zeros do not count", "000018446744073709551616", two_64},
      {"10^20 keeps its exact value", "100000000000000000000", 1e20},
      // 2^64 + 2^11 + 1: the top 64 bits 2^63 + 2^10 are a tie, which goes to
      // even; a correctly rounded conversion would give 2^64 + 2^12.
      {"tie in the top bits goes to even although lower bits are set", "18446744073709553665", two_64},
      // 2^65 + 2^12 + 1: correctly rounded this would be 2^65 + 2^13.
      {"dropped bits do not round up", "36893488147419107329", two_65},
      {"2^65 - 1 rounds up to 2^65", "0x1FFFFFFFFFFFFFFFF", two_65},
      {"2^1023 in binary: 1024 digits", "0b1" + std::string(1023, '0'), two_1023},
      {"1025 binary digits", "0b1" + std::string(1024, '0'), std::nullopt},
      {"1024 binary digits rounding up to 2^1024", "0b" + std::string(1024, '1'), std::nullopt},
      {"leading zeros before the limit", "0b" + std::string(10, '0') + "1" + std::string(1023, '0'), two_1023},
      {"2^1023 in octal: 342 digits", "0o1" + std::string(341, '0'), two_1023},
      {"343 octal digits", "0o1" + std::string(342, '0'), std::nullopt},
      {"2^1023 in hexadecimal: 256 digits", "0x8" + std::string(255, '0'), two_1023},
      {"257 hexadecimal digits", "0x1" + std::string(256, '0'), std::nullopt},
      {"310 decimal digits", "1" + std::string(309, '0'), std::nullopt},
      {"309 decimal digits past the binary64 range", "2" + std::string(308, '0'), std::nullopt},
      {"not an integer", "0x", std::nullopt},
  };
  for (const IntegerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<double> got = integer_literal_binary64(c.text);
    // Presence is asserted first because the comparison below dereferences both optionals. A
    // failed assertion leaves the whole test, so the rows after it do not run.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // Comparing bits rather than values also tells 0.0 from -0.0, which == treats as equal.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*got), std::bit_cast<std::uint64_t>(*c.expected))
          << fmt::format("{} != {}", *got, *c.expected);
    }
  }
}

TEST(MappingKeys, TenToThe308ByItsTop64Bits) {
  // 10^308 has 1024 bits; 10^308 >> 960 is 0x8E67_9C2F_5E44_FF8F (worked
  // out with exact integer arithmetic), whose nearest binary64 is
  // 0x8E67_9C2F_5E45_0000; times 2^960 that is 1e308.
  const std::optional<double> v = integer_literal_binary64("1" + std::string(308, '0'));
  ASSERT_TRUE(v.has_value());
  // This expected value is exact: the low 16 bits of the constant are zero, so it fits in 53 bits
  // and the cast does not round, and ldexp only changes the exponent.
  EXPECT_EQ(*v, std::ldexp(static_cast<double>(0x8E679C2F5E450000ULL), 960));
  EXPECT_EQ(*v, 1e308);
}

// ---- Literal values ----------------------------------------------------------

struct ValueCase {
  std::string_view name;
  std::string expression;
  // Written exactly as the matching render overload prints it; "none" stands for an empty
  // optional.
  std::string_view expected;
};

TEST(MappingKeys, RealLiteralValues) {
  // An integer or float literal counts, also behind a minus; a unary plus, a name or an imaginary
  // literal does not. Overflow differs by kind: the float 1e400 becomes infinite, while the
  // integer 2^256^4, written in hexadecimal with 256 zeros, gives nothing. The minus is applied
  // after the conversion to double, so the integer -0 ends as negative zero.
  const std::vector<ValueCase> cases = {
      {"float", "1.5", "1.5"},
      {"negated float", "-1.5", "-1.5"},
      {"float forms", "1_000.000_1", "1000.0001"},
      {"leading point", ".5", "0.5"},
      {"trailing point", "5.", "5"},
      {"exponent", "1E+2", "100"},
      {"overflow is infinite", "1e400", "inf"},
      {"negated overflow", "-1e400", "-inf"},
      {"underflow is zero", "1e-400", "0"},
      {"huge exponent", "1e99999999999999999999", "inf"},
      {"integer", "7", "7"},
      {"negated zero integer is negative zero", "-0", "-0"},
      {"hexadecimal integer", "0x_ff", "255"},
      {"wide integer", "36893488147419107329", "3.6893488147419103e+19"},
      {"integer past the range", "0x1" + std::string(256, '0'), "none"},
      {"imaginary", "2j", "none"},
      {"unary plus", "+1", "none"},
      {"name", "x", "none"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Valued v = value_of(c.expression);
    ASSERT_NE(v.value, nullptr);
    EXPECT_EQ(render(real_literal_value(*v.value, *v.source.text)), c.expected);
  }
}

TEST(MappingKeys, ComplexLiteralValues) {
  // A sum or difference needs a real literal on the left and an imaginary part on the right, so
  // 2j+1 and 1+2 give nothing. A minus between the operands changes only the imaginary part: 1 -
  // 2j is (1, -2). A minus in front changes both parts: 2j is (0, 2), so -2j is (-0, -2).
  const std::vector<ValueCase> cases = {
      {"imaginary literal", "2j", "(0, 2)"},
      {"capital suffix and float part", "1.5e1J", "(0, 15)"},
      {"negated imaginary negates both parts", "-2j", "(-0, -2)"},
      {"sum", "1+2j", "(1, 2)"},
      {"difference", "1 - 2j", "(1, -2)"},
      {"negative real part", "-1-2j", "(-1, -2)"},
      {"float real part", "0.5+2.5j", "(0.5, 2.5)"},
      {"infinite real part", "1e400+2j", "(inf, 2)"},
      {"wide integer real part", "18446744073709551616+1j", "(1.8446744073709552e+19, 1)"},
      {"only the right operand's imaginary part counts", "1+(2+3j)", "(1, 3)"},
      {"negated sum", "-(1+2j)", "(-1, -2)"},
      {"imaginary on the left", "2j+1", "none"},
      {"no imaginary part", "1+2", "none"},
      {"another operator", "1*2j", "none"},
      {"a name on the left", "x+2j", "none"},
      {"a float alone", "1.0", "none"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Valued v = value_of(c.expression);
    ASSERT_NE(v.value, nullptr);
    EXPECT_EQ(render(complex_literal_value(*v.value, *v.source.text)), c.expected);
  }
}

TEST(MappingKeys, KeyValues) {
  // Keys that equal 0 or 1 become Unit whatever their spelling, since Python holds True, 1, 1.0
  // and 1+0j equal. A nonzero imaginary part makes a Complex key. Other keys, such as 2, -1, 2+0j
  // or a string, have no value here. The test for zero comes after the conversion: 1e-400j
  // underflows to 0j and so is Unit(0). A negative zero real part is made positive, so -2j, which
  // is (-0, -2) as a literal, becomes Complex(0, -2).
  const std::vector<ValueCase> cases = {
      {"True", "True", "Unit(1)"},
      {"False", "False", "Unit(0)"},
      {"zero", "0", "Unit(0)"},
      {"one", "1", "Unit(1)"},
      {"zeros", "00", "Unit(0)"},
      {"hexadecimal one", "0x1", "Unit(1)"},
      {"binary zero", "0b0", "Unit(0)"},
      {"other integer", "2", "none"},
      {"wide integer", "18446744073709551617", "none"},
      {"float zero", "0.0", "Unit(0)"},
      {"float one", "1.0", "Unit(1)"},
      {"float rounding to one", "1.0000000000000000001", "Unit(1)"},
      {"float one in other words", "1_0e-1", "Unit(1)"},
      {"other float", "1.5", "none"},
      {"infinite float", "1e400", "none"},
      {"imaginary", "2j", "Complex(0, 2)"},
      {"imaginary zero", "0j", "Unit(0)"},
      {"underflowing imaginary", "1e-400j", "Unit(0)"},
      {"infinite imaginary", "1e400j", "Complex(0, inf)"},
      {"negated zero", "-0", "Unit(0)"},
      {"negated one", "-1", "none"},
      {"negated wide integer", "-18446744073709551616", "none"},
      {"negated float zero", "-0.0", "Unit(0)"},
      {"negated float one", "-1.0", "none"},
      {"negated imaginary zero", "-0j", "Unit(0)"},
      {"negated imaginary: real part made positive zero", "-2j", "Complex(0, -2)"},
      {"one plus zero j", "1+0j", "Unit(1)"},
      {"zero plus zero j", "0-0j", "Unit(0)"},
      {"two plus zero j", "2+0j", "none"},
      {"minus one plus zero j", "-1+0j", "none"},
      {"complex", "1+2j", "Complex(1, 2)"},
      {"complex difference", "1-2j", "Complex(1, -2)"},
      {"negative zero real part made positive", "-0.0+1j", "Complex(0, 1)"},
      {"infinite real part", "1e400+1j", "Complex(inf, 1)"},
      {"string", "'s'", "none"},
      {"None", "None", "none"},
      {"attribute", "a.b", "none"},
      {"unary plus", "+1", "none"},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Valued v = value_of(c.expression);
    ASSERT_NE(v.value, nullptr);
    EXPECT_EQ(render(mapping_key_value(*v.value, *v.source.text)), c.expected);
  }
}

// ---- Collisions --------------------------------------------------------------

struct CollisionCase {
  std::string_view name;
  std::string_view pattern;
  std::vector<std::string_view> spans;  // the source text of each span
};

// Python refuses a mapping pattern whose literal keys repeat, so a flip that produces another key
// of the pattern has to be found beforehand.
TEST(MappingKeys, CollisionSpansInKeyOrder) {
  // A boolean key yields its own span, a complex key the gap between its two operands. In {True:
  // a, 0: b}, True would turn into False, which equals 0, so its span is reported; beside 1 it
  // would still turn into 0, which no other key equals. In {0+1j: a, -1j: b}, flipping the plus
  // gives 0-1j, equal to the second key, while -1j has no operator between operands and yields no
  // span.
  const std::vector<CollisionCase> cases = {
      {"True next to 0", "{True: a, 0: b}", {"True"}},
      {"True next to 1 stays", "{True: a, 1: b}", {}},
      {"False next to 1.0", "{False: a, 1.0: b}", {"False"}},
      {"True and False flip into each other", "{True: a, False: b}", {"True", "False"}},
      {"True next to 0j", "{True: a, 0j: b}", {"True"}},
      {"True next to -0", "{-0: a, True: b}", {"True"}},
      {"True next to -0.0", "{True: a, -0.0: b}", {"True"}},
      {"False next to 1+0j", "{False: a, 1+0j: b}", {"False"}},
      {"True next to 2", "{True: a, 2: b}", {}},
      {"conjugates: the gap of each", "{1+2j: a, 1-2j: b}", {"+", "-"}},
      {"the gap holds the spaces", "{1 + 2j: a, 1 - 2j: b}", {" + ", " - "}},
      {"negative real parts", "{-1+2j: a, -1-2j: b}", {"+", "-"}},
      {"the same key twice", "{1+2j: a, 1+2j: b}", {}},
      {"other real parts", "{1+2j: a, 3-2j: b}", {}},
      {"zero imaginary part", "{1+0j: a}", {}},
      {"a negated imaginary key has no gap to flip", "{0+1j: a, -1j: b}", {"+"}},
      {"negative zero real parts compare as zero", "{-0.0+1j: a, 0-1j: b}", {"+", "-"}},
      {"other keys", "{'a': x, None: y, C.k: z}", {}},
      {"with a rest name", "{True: a, 0: b, **rest}", {"True"}},
  };
  for (const CollisionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedSource source = parse_source(match_source(c.pattern));
    const py::MatchMapping* mapping = mapping_of(source);
    ASSERT_NE(mapping, nullptr);
    std::vector<std::string_view> spans;
    // The spans are views into the text of source, and comparing the vectors checks their order as
    // well as their content.
    for (const py::Range span : mapping_key_collision_spans(mapping->keys, *source.text)) {
      spans.push_back(source.slice(span));
    }
    EXPECT_EQ(spans, c.spans);
  }
}

TEST(MappingKeys, TheFactIndexSkipsTheSignAndBooleanTokensOfCollisionSpans) {
  const ParsedSource source = parse_source(match_source("{True: a, 0: b, 1 + 2j: c, 1 - 2j: d, False: e, 3+4j: f}"));
  const FactIndex index = build_fact_index(source.body(), source.parsed.tokens, *source.text);
  // Searches the whole module text, so occurrence 1 of "+" is the sign in 3+4j, the second plus of
  // the pattern. For 1 + 2j the collision gap begins at the space, but the index must hold the
  // start of the sign token itself, which is the offset this returns.
  const auto at = [&](std::string_view text, int occurrence = 0) {
    return std::uint64_t{testing::find_text(source, text, occurrence).start};
  };
  EXPECT_TRUE(index.skipped_token_starts.contains(at("True")));
  EXPECT_TRUE(index.skipped_token_starts.contains(at("+")));
  EXPECT_TRUE(index.skipped_token_starts.contains(at("-")));
  // False flips to 1, which True already is: skipped too.
  EXPECT_TRUE(index.skipped_token_starts.contains(at("False")));
  // 3-4j is no key: its sign stays free.
  EXPECT_FALSE(index.skipped_token_starts.contains(at("+", 1)));
  // The exact count rules out further skipped tokens, such as the 0 or the numbers around a sign.
  EXPECT_EQ(index.skipped_token_starts.size(), 4u);
}

TEST(MappingKeys, TokenOperatorsLeaveCollidingKeysAlone) {
  using core::MutationOperator;
  // Expected mutants read line:column, old token and new token, with lines counted from 1 and
  // columns from 0. Beside 2 the flip is free, because no key there equals False.
  test::run_bed_table(MutationOperator::boolean_literal,
                      {
                          {"True beside 0", match_source("{True: a, 0: b}"), {}},
                          {"True beside 2", match_source("{True: a, 2: b}"), {"2:10 True -> False"}},
                      });
  // Flipping either sign of the conjugate pair gives the other key, so neither mutant appears.
  // With real parts 1 and 3 no flip can meet the other key: the first sign is at column 9 + 2 = 11
  // and the second at column 20.
  test::run_bed_table(MutationOperator::binary_add_sub,
                      {
                          {"conjugate keys", match_source("{1+2j: a, 1-2j: b}"), {}},
                          {"unrelated keys", match_source("{1+2j: a, 3-2j: b}"), {"2:11 + -> -", "2:20 - -> +"}},
                      });
}

}  // namespace
}  // namespace zorbek::discovery
