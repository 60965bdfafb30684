/*
 * Checks the step from Git's line numbers to those of the source, and the reading of the current
 * files it rests on. Git ends a line at a line feed only, while a source line also ends at a lone
 * CR, with CRLF counting as one end. Ranges therefore move down by the number of lone CRs before
 * them.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cli/target/git/current_sources.hpp"
#include "failure_print.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::target::git {
namespace {

using namespace std::string_literals;
using Ranges = std::vector<LineRange>;

TEST(LineMappingTest, GitRangesAreRenumberedToSourceLines) {
  struct Case {
    std::string name;
    std::string bytes;
    Ranges git;
    Ranges source;
  };
  const Case cases[] = {
      {"line feeds keep their numbers", "1\n2\n3\n4\n5\n6\n", {{3, 5}}, {{3, 5}}},
      {"CRLF keeps its numbers", "1\r\n2\r\n3\r\n4\r\n5\r\n", {{3, 5}}, {{3, 5}}},
      {"lone CR inside the first Git line", "a\rb\nc\n", {{1, 1}}, {{1, 2}}},
      {"the line after it", "a\rb\nc\n", {{2, 2}}, {{3, 3}}},
      {"no final line feed", "a\nb", {{2, 2}}, {{2, 2}}},
      {"several ranges in one pass", "a\nb\rc\nd\ne\n", {{1, 1}, {2, 2}, {4, 4}}, {{1, 1}, {2, 3}, {5, 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapped = map_git_line_ranges(c.bytes, c.git);
    ASSERT_TRUE(mapped.has_value()) << mapped.error();
    EXPECT_EQ(*mapped, c.source);
  }
}

TEST(LineMappingTest, RangesThatDoNotFitTheBytesFail) {
  const GitFailure mismatch{GitFailure::Code::Source, "Git changed-line range does not match current source bytes"};
  const GitFailure invalid{GitFailure::Code::Output, "invalid Git line range"};
  struct Case {
    std::string name;
    std::string bytes;
    Ranges git;
    GitFailure error;
  };
  const Case cases[] = {
      {"start after the last line feed", "a\nb\n", {{3, 3}}, mismatch},
      {"end beyond the last line", "a\nb\n", {{2, 4}}, mismatch},
      {"second range starts inside the first", "a\nb\nc\n", {{1, 2}, {2, 3}}, mismatch},
      {"start 0", "a\n", {{0, 1}}, invalid},
      {"end below start", "a\nb\n", {{2, 1}}, invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mapped = map_git_line_ranges(c.bytes, c.git);
    ASSERT_FALSE(mapped.has_value());
    EXPECT_EQ(mapped.error(), c.error);
  }
}

TEST(LineMappingTest, SourceLinesCountTheLastByteLine) {
  struct Case {
    std::string bytes;
    std::uint64_t lines;
  };
  const Case cases[] = {{"a\nb\n", 2}, {"a\nb", 2}, {"a", 1}, {"a\rb", 2}, {"\r\n", 1}, {"\n\n", 2}, {"", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(count_source_lines(c.bytes), c.lines) << c.bytes;
  }
}

TEST(CurrentSourcesTest, GoneEmptyAndNulFilesAreDroppedOthersRenumbered) {
  testing::TempDir root;
  root.write("a.py", "x\ry\nz\n");
  root.write("empty.py", "");
  root.write("nul.py", "a\0b\n"s);
  ChangedLineMap changed = {{"a.py", {{2, 2}}},
                            {"empty.py", {{1, 1}}},
                            {"nul.py", {{1, 1}}},
                            {"gone.py", {{1, 9}}},
                            {"../escape.py", {{1, 1}}}};
  auto converted = convert_changed_lines(root.path().string(), changed);
  ASSERT_TRUE(converted.has_value()) << converted.error();
  EXPECT_EQ(*converted, (ChangedLineMap{{"a.py", {{3, 3}}}}));

  auto counted = count_untracked_lines(root.path().string(), {"a.py", "empty.py", "nul.py", "gone.py"});
  ASSERT_TRUE(counted.has_value()) << counted.error();
  EXPECT_EQ(*counted, (ChangedLineMap{{"a.py", {{1, 3}}}}));
}

TEST(CurrentSourcesTest, AFifoIsRefusedInsteadOfRead) {
  testing::TempDir root;
  // Opening a FIFO to read could block for good, as no writer ever comes.
  ASSERT_EQ(::mkfifo((root.path() / "pipe.py").c_str(), 0600), 0);
  auto counted = count_untracked_lines(root.path().string(), {"pipe.py"});
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().code, GitFailure::Code::Io);
  // A missing file is merely dropped, but a missing root is an error.
  auto missing_root = count_untracked_lines((root.path() / "missing").string(), {"a.py"});
  ASSERT_FALSE(missing_root.has_value());
  EXPECT_EQ(missing_root.error().code, GitFailure::Code::Io);
}

}  // namespace
}  // namespace zorbek::cli::target::git
