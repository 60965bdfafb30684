/*
 * Checks a set of byte ranges that tells whether a stored span contains a query range. The set is
 * built from spans in whatever order they come and keeps their sorted starts beside a running
 * maximum of the ends. The table checks the answers alone, and the last test checks the two arrays
 * behind them.
 */
#include "discovery/span_set.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace zorbek::discovery {
namespace {

struct ContainsCase {
  std::string_view name;
  std::vector<ByteRange> spans;
  ByteRange query;
  bool expected;
};

TEST(SpanSet, ContainmentIsInclusiveOnBothSidesAndSeesEarlierLongSpans) {
  const std::vector<ContainsCase> cases = {
      {"empty set contains nothing", {}, {0, 0}, false},
      {"a range equal to a span is contained", {{3, 9}}, {3, 9}, true},
      {"a range strictly inside", {{3, 9}}, {4, 8}, true},
      {"a range starting before every span", {{3, 9}}, {2, 5}, false},
      {"a range running past the end", {{3, 9}}, {4, 10}, false},
      {"an empty range at the span's end", {{3, 9}}, {9, 9}, true},
      {"an empty range just past the end", {{3, 9}}, {10, 10}, false},
      // The running maximum: the nearest start (7) has a short span, but the
      // earlier span (0, 100) still covers the query.
      {"an earlier long span covers a later query", {{7, 8}, {0, 100}}, {50, 60}, true},
      {"a gap between two spans", {{0, 5}, {10, 15}}, {5, 11}, false},
      {"unsorted input", {{20, 30}, {0, 5}, {10, 15}}, {11, 15}, true},
      {"duplicate spans", {{4, 6}, {4, 6}}, {4, 6}, true},
      {"more spans than the small-sort threshold",
       [] {
         // Builds (400, 405) down to (10, 15), in falling order so that sorting has work to do.
         // The query (250, 255) is the span of i = 25.
         std::vector<ByteRange> many;
         for (std::uint64_t i = 40; i > 0; --i) {
           many.emplace_back(i * 10, i * 10 + 5);
         }
         return many;
       }(),
       {250, 255},
       true},
      {"more spans, query in a gap",
       [] {
         // The query (255, 256) starts on the end of the span (250, 255) and runs one byte past
         // it, well before the next start at 260.
         std::vector<ByteRange> many;
         for (std::uint64_t i = 40; i > 0; --i) {
           many.emplace_back(i * 10, i * 10 + 5);
         }
         return many;
       }(),
       {255, 256},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SpanSet set = span_set_from_spans(c.spans);
    EXPECT_EQ(span_set_contains(set, c.query.first, c.query.second), c.expected);
  }
}

TEST(SpanSet, MaxEndsIsARunningMaximumInStartOrder) {
  // In start order the ends are 10, 4 and 6, so the first one carries through to the other two.
  const SpanSet set = span_set_from_spans({{5, 6}, {0, 10}, {3, 4}});
  EXPECT_EQ(set.starts, (std::vector<std::uint64_t>{0, 3, 5}));
  EXPECT_EQ(set.max_ends, (std::vector<std::uint64_t>{10, 10, 10}));
}

}  // namespace
}  // namespace zorbek::discovery
