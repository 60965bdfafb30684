// The spool record's limit check against its exact measure: whether a text
// is written as itself or grows under escaping, the quick check and the
// measure agree on every side of the limit.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/candidate_spool_record.hpp"

namespace zorbek::core {
namespace {

MutationCandidate candidate_with_replacement(std::string replacement) {
  return MutationCandidate{
      .id = "m1_" + std::string(64, 'a'),
      .sequence = 12345,
      .path = "pkg/mod.py",
      .span = {10, 2},
      .original = "==",
      .replacement = std::move(replacement),
      .operator_name = "compare_eq_ne",
      .line = 3,
      .column = 7,
      .symbol = "C.f",
      .file_hash = std::string(64, 'b'),
  };
}

TEST(CandidateSpoolRecordFits, AgreesWithTheMeasureAroundTheLimitForEveryEscapeWidth) {
  struct Case {
    std::string_view name;
    std::string_view unit;  // repeated to make the replacement
    std::uint64_t written;  // bytes the writer makes of one unit
  };
  const Case cases[] = {
      {"plain", "x", 1},
      {"quote", "\"", 2},
      {"control byte", "\x01", 6},
      {"invalid byte", "\xff", 3},
      {"two-byte character", "\xc3\xa9", 2},
  };
  const std::uint64_t base = candidate_spool_record_size(candidate_with_replacement("")).value();
  for (const Case& c : cases) {
    const std::uint64_t at_limit = (k_spool_record_limit - base) / c.written;
    // Far below, on both sides of the limit, and past it by a third.
    for (const std::uint64_t units :
         {std::uint64_t{1}, at_limit / 2, at_limit - 1, at_limit, at_limit + 1, at_limit + at_limit / 3}) {
      SCOPED_TRACE(testing::Message() << c.name << " x" << units);
      std::string text;
      for (std::uint64_t i = 0; i < units; ++i) {
        text.append(c.unit);
      }
      const MutationCandidate candidate = candidate_with_replacement(std::move(text));
      const auto measured = candidate_spool_record_size(candidate);
      const auto fits = candidate_spool_record_fits(candidate);
      ASSERT_EQ(fits.has_value(), measured.has_value());
      if (!measured) {
        EXPECT_EQ(fits.error(), measured.error());
      }
    }
  }
}

}  // namespace
}  // namespace zorbek::core
