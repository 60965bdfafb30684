/*
 * Checks how changed line ranges are cleaned, laid over the selected targets, and looked up by
 * path and line. Ranges are inclusive at both ends and count from 1, and ranges that touch or
 * overlap are joined.
 */
#include "cli/target/changed_lines.hpp"

#include <gtest/gtest.h>

namespace zorbek::cli::target {
namespace {

TEST(NormalizeChangedLines, DropsInvalidAndMerges) {
  const ChangedLineMap changed{{"gone.py", {{0, 3}, {5, 4}}}, {"a.py", {{6, 9}, {3, 5}}}};
  EXPECT_EQ(normalize_changed_lines(changed), (ChangedLineMap{{"a.py", {{3, 9}}}}));
}

// A target without ranges stands for the whole file, so a.py takes the change as it is. For b.py,
// 10-20 and 15-30 meet in 15-20, c.py has no overlap, and d.py has no change.
TEST(RestrictTargets, IntersectsDropsAndKeepsSymbols) {
  const std::vector<ResolvedTarget> targets{
      {"src/a.py", {}, {}},
      {"src/b.py", {{10, 20}}, {"Foo"}},
      {"src/c.py", {{10, 20}}, {}},
      {"src/d.py", {}, {}},
  };
  const ChangedLineMap changed{{"src/a.py", {{1, 2}}}, {"src/b.py", {{15, 30}}}, {"src/c.py", {{30, 40}}}};
  EXPECT_EQ(restrict_targets_to_changed_lines(targets, changed),
            (std::vector<ResolvedTarget>{{"src/a.py", {{1, 2}}, {}}, {"src/b.py", {{15, 20}}, {"Foo"}}}));
}

TEST(RestrictTargets, CaseMattersOnLinuxAndNoTargetsTakesEveryChange) {
  const ChangedLineMap upper{{"SRC/A.py", {{1, 2}}}};
  EXPECT_TRUE(restrict_targets_to_changed_lines({{"src/a.py", {}, {}}}, upper).empty());
  const ChangedLineMap two{{"y.py", {{3, 4}}}, {"x.py", {{1, 1}}}};
  EXPECT_EQ(restrict_targets_to_changed_lines({}, two),
            (std::vector<ResolvedTarget>{{"x.py", {{1, 1}}, {}}, {"y.py", {{3, 4}}, {}}}));
}

TEST(LineIndex, LooksUpMergedRanges) {
  // The absolute path is made relative to the root, so it adds to a.py. The reversed range and the
  // path outside the root leave no entry, hence two paths in the index.
  const LineIndex index = build_line_index("/proj", {{"a.py", {1, 3}},
                                                     {"/proj/a.py", {7, 9}},
                                                     {"b.py", {5, 5}},
                                                     {"b.py", {6, 8}},
                                                     {"c.py", {4, 2}},
                                                     {"../x.py", {1, 1}}});
  struct Case {
    std::string_view path;
    std::uint32_t line;
    bool expected;
  };
  const Case cases[] = {{"a.py", 3, true},  {"a.py", 4, false}, {"a.py", 7, true}, {"a.py", 10, false},
                        {"A.py", 3, false}, {"b.py", 5, true},  {"b.py", 8, true}, {"c.py", 3, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + ":" + std::to_string(c.line));
    EXPECT_EQ(line_index_contains(index, c.path, c.line), c.expected);
  }
  EXPECT_EQ(index.ranges.at("b.py"), (std::vector<LineRange>{{5, 8}}));
  EXPECT_EQ(index.ranges.size(), 2u);
  EXPECT_FALSE(line_index_contains(LineIndex{}, "a.py", 1));
}

}  // namespace
}  // namespace zorbek::cli::target
