// Token location by text and in-place removal of repeated candidates and texts.

#include "discovery/list_ops.hpp"

#include <gtest/gtest.h>

#include <array>

#include "discovery/parse_module.hpp"

namespace zorbek::discovery {
namespace {

// Runs the real parser so the tokens match the text. A failed parse is recorded as a failure and
// yields an empty result, so a row that expects no starts still fails instead of passing by
// accident.
std::vector<std::uint64_t> starts_of(const std::string& text, std::span<const std::string_view> wanted) {
  ModuleParseResult parsed = parse_python_module_for_symbols(text);
  EXPECT_TRUE(parsed.has_value());
  return parsed ? collect_span_texts(parsed->tokens, text, wanted) : std::vector<std::uint64_t>{};
}

// The results are byte offsets in text order: in "a and b and c" the two matches start at 2 and 8.
// Naming a wanted text twice does not report a token twice, a match needs the whole token ("band"
// does not count for "and"), and an empty wanted list finds nothing.
TEST(CollectSpanTexts, FindsTokensByExactText) {
  const std::array<std::string_view, 1> k_and = {"and"};
  const std::array<std::string_view, 2> k_and_twice = {"and", "and"};
  const std::array<std::string_view, 2> k_not_in = {"not", "in"};
  EXPECT_EQ(starts_of("a and b and c\n", k_and), (std::vector<std::uint64_t>{2, 8}));
  EXPECT_EQ(starts_of("a or b\n", k_and), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(starts_of("a and b and c\n", k_and_twice), (std::vector<std::uint64_t>{2, 8}));
  EXPECT_EQ(starts_of("x not in y  # and\n", k_not_in), (std::vector<std::uint64_t>{2, 6}));
  EXPECT_EQ(starts_of("band = 1\n", k_and), (std::vector<std::uint64_t>{}));
  EXPECT_EQ(starts_of("a and b\n", {}), (std::vector<std::uint64_t>{}));
}

// The text is 7 bytes long and its first character takes two. The ranges end at byte 1, inside
// that character, run beyond byte 7, or have 3 before 2. The wanted list is empty in each call, so
// the range check must run even when there is nothing to match.
TEST(CollectSpanTextsDeathTest, RangeOffTheTextIsFatal) {
  const std::string text = "\xC3\xA9 = 1\n";  // é = 1
  const std::array<python::Token, 1> inside_char = {python::Token{python::TokenKind::Name, {0, 1}}};
  const std::array<python::Token, 1> past_end = {python::Token{python::TokenKind::Name, {5, 40}}};
  const std::array<python::Token, 1> reversed = {python::Token{python::TokenKind::Name, {3, 2}}};
  EXPECT_EXIT(std::ignore = collect_span_texts(inside_char, text, {}), ::testing::ExitedWithCode(70), "internal error");
  EXPECT_EXIT(std::ignore = collect_span_texts(past_end, text, {}), ::testing::ExitedWithCode(70), "internal error");
  EXPECT_EXIT(std::ignore = collect_span_texts(reversed, text, {}), ::testing::ExitedWithCode(70), "internal error");
}

// Path and line are fixed, so candidates built here differ only in the arguments.
DiscoveredCandidate candidate(std::uint64_t start, std::uint64_t length, std::string replacement, std::string_view op,
                              std::string original) {
  DiscoveredCandidate c;
  c.path = "pkg/m.py";
  c.span = {start, length};
  c.replacement = std::move(replacement);
  c.operator_name = op;
  c.original = std::move(original);
  c.line = 1;
  return c;
}

// Length and original text are outside the key: the third entry has length 7 against 2 for the
// first and is still its repeat. The last entry differs from the fourth by operator alone and
// stays.
TEST(DedupCandidates, KeyIsStartReplacementAndOperator) {
  // Long and short replacements alike are compared by their texts.
  const std::string long_text(100, 'x');
  std::vector<DiscoveredCandidate> list = {
      candidate(4, 2, "!=", "compare_eq_ne", "=="),       candidate(4, 2, "<", "compare_order", "<="),
      candidate(4, 7, "!=", "compare_eq_ne", "== other"),  // repeats the first
      candidate(9, 2, "!=", "compare_eq_ne", "=="),       candidate(9, 2, long_text, "compare_eq_ne", "=="),
      candidate(9, 3, "!=", "compare_eq_ne", "== "),       // repeats the fourth
      candidate(9, 2, long_text, "compare_eq_ne", "== "),  // repeats the fifth
      candidate(9, 2, "!=", "compare_order", "=="),
  };
  // These pointers refer into the list, so the list must not grow or be reordered once they are
  // taken.
  std::vector<DiscoveredCandidate*> kept;
  for (DiscoveredCandidate& c : list) {
    kept.push_back(&c);
  }
  dedup_candidates(kept);
  // Comparing addresses rather than contents proves that the earliest of each group of repeats
  // survives and that the order is kept.
  EXPECT_EQ(kept, (std::vector<DiscoveredCandidate*>{&list[0], &list[1], &list[3], &list[4], &list[7]}));
}

TEST(DedupTexts, FirstOccurrencesStayInOrder) {
  struct Case {
    std::string_view name;
    std::vector<std::string> in, out;
  };
  const Case cases[] = {
      {"repeat removed", {"A", "B", "A"}, {"A", "B"}},
      {"empty", {}, {}},
      {"case matters", {"m1_a", "M1_A", "m1_a"}, {"m1_a", "M1_A"}},
      {"many repeats", {"x", "x", "y", "x", "y", "z"}, {"x", "y", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> texts = c.in;
    // Each row needs its own set: entries left from the first row would break the size check of
    // the empty row, which expects zero.
    std::set<std::string, std::less<>> seen;
    dedup_texts(texts, seen);
    EXPECT_EQ(texts, c.out);
    EXPECT_EQ(seen.size(), c.out.size());
  }
}

}  // namespace
}  // namespace zorbek::discovery
