/*
 * Checks the readers that turn raw Git output into path lists, changed-line maps and sets of paths
 * without lines. The input is literal text, so no repository is needed. A path must pass the
 * Python extension test and the optional filter before it counts, and the list, diff and numstat
 * readers take the same filter argument. The diff and numstat parsers write into containers the
 * caller owns and return just success or a GitFailure, so each table row starts with fresh ones.
 * Failures are compared by code and exact text, which makes the messages part of the contract.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/target/git/diff_readers.hpp"
#include "cli/target/git/git_paths.hpp"
#include "cli/target/git/text.hpp"
#include "cli/target/paths.hpp"
#include "failure_print.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::target::git {
namespace {

using enum GitFailure::Code;

using namespace std::string_literals;

// Tests pass std::nullopt in place of this filter to mean "no filtering", and that choice also
// changes how a backslash in a path is treated.
GitPathFilter filter_of(std::initializer_list<std::string> paths) { return path_keys(std::vector<std::string>(paths)); }

TEST(GitPathsTest, PythonPathsAreNamedByTheirLastExtension) {
  struct Case {
    std::string_view path;
    bool python;
  };
  // The last dot of the file name decides, with case ignored, so "a..py" counts. A name that is
  // nothing but the extension does not, and neither does a directory: "a.py/b" ends in "b", and
  // "dir.py/" has nothing after its slash.
  const Case cases[] = {
      {"a.py", true}, {"pkg/B.PY", true}, {"x.Py", true},    {"x.pY", true},     {"a..py", true},
      {".py", false}, {"pkg/.py", false}, {"a.pyc", false},  {"a.pyi", false},   {"py", false},
      {"", false},    {"a/..", false},    {"a.py/b", false}, {"dir.py/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_python_path(c.path), c.python) << c.path;
  }
}

TEST(GitPathsTest, TheFilterSkipsOrRefusesBackslashesAndComparesByKey) {
  auto filter = filter_of({"src/a.py"});
  // There are three outcomes: a value holding the path, a value holding an empty optional for a
  // path to skip, and an error.
  EXPECT_EQ(filter_git_path(filter, "src/a.py").value(), std::optional<std::string>("src/a.py"));
  EXPECT_EQ(filter_git_path(filter, "src/b.py").value(), std::optional<std::string>());
  // With a filter, a backslash path is just one that was not selected. Without a filter the same
  // path is an error.
  EXPECT_EQ(filter_git_path(filter, "src\\a.py").value(), std::optional<std::string>());
  EXPECT_EQ(filter_git_path(std::nullopt, "any/path.py").value(), std::optional<std::string>("any/path.py"));
  auto refused = filter_git_path(std::nullopt, "src\\a.py");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (GitFailure{Path, "path contains an unsupported literal backslash: src\\a.py"}));
}

TEST(GitPathsTest, PathListsKeepPythonPathsInListingOrder) {
  std::vector<std::string> expected = {"a.py", "b.PY", "d.py"};
  // The s suffix keeps the embedded NULs; a plain literal would end at the first one when
  // converted. Two NULs in a row enclose an empty entry, which is dropped.
  EXPECT_EQ(split_git_path_list("a.py\0\0b.PY\0c.pyc\0.py\0d.py\0"s, std::nullopt).value(), expected);
  // The last entry counts even without its closing NUL.
  EXPECT_EQ(split_git_path_list("a.py\0\0b.PY\0c.pyc\0.py\0d.py"s, std::nullopt).value(), expected);
  // Duplicates stay, so a caller that needs distinct paths must remove them itself.
  EXPECT_EQ(split_git_path_list("a.py\0a.py\0"s, std::nullopt).value(), (std::vector<std::string>{"a.py", "a.py"}));
  EXPECT_EQ(split_git_path_list(""s, std::nullopt).value(), std::vector<std::string>{});
  EXPECT_EQ(split_git_path_list("x\\y.py\0a.py\0"s, filter_of({"a.py"})).value(), std::vector<std::string>{"a.py"});
  EXPECT_EQ(split_git_path_list("x\\y.py\0"s, std::nullopt).error(),
            (GitFailure{Path, "path contains an unsupported literal backslash: x\\y.py"}));
  // One undecodable entry fails the whole list, although the entry before it was good.
  EXPECT_EQ(split_git_path_list("a.py\0\xff.py\0"s, std::nullopt).error(),
            (GitFailure{Output, "Git path is not valid UTF-8"}));
}

TEST(GitTextTest, StandardErrorIsDecodedLossilyAndTrimmed) {
  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(util::decode_utf8_lossy("a\xff"
                                    "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(util::decode_utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");              // truncated sequence: one replacement
  EXPECT_EQ(util::decode_utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong: two
  // The no-break space U+00A0 and the ideographic space U+3000 are trimmed like the ASCII kinds,
  // while the space inside the text stays.
  EXPECT_EQ(util::trim_unicode_white_space(" \t\n\xC2\xA0x y\xE3\x80\x80\r\n"), "x y");
  EXPECT_EQ(util::trim_unicode_white_space(" \n"), "");
  EXPECT_EQ(trim_ascii_whitespace("\ttrue\r\n"), "true");
  EXPECT_FALSE(util::is_valid_utf8("\xED\xA0\x80"));  // a surrogate
  EXPECT_TRUE(util::is_valid_utf8("\xC3\xA4"));
}

// One diff and the two containers the parser should leave behind. The pairs in the map are the
// first and last new-side line, both included.
struct HunkCase {
  std::string name;
  std::string diff;
  ChangedLineMap changed;
  LinelessPathSet lineless;
};

// The "diff --git" line names a/x and b/x whatever the arguments are, so a path in a result can
// only have come from the --- and +++ lines.
std::string file_diff(std::string_view old_path, std::string_view new_path, std::string_view hunks) {
  return fmt::format("diff --git a/x b/x\nindex 1..2 100644\n--- {}\n+++ {}\n{}", old_path, new_path, hunks);
}

TEST(HunkDiffTest, RecordsNewSideRangesOfPythonFiles) {
  const HunkCase cases[] = {
      {"count omitted means one line",
       file_diff("a/a.py", "b/a.py", "@@ -3 +3 @@\n-x\n+y\n"),
       {{"a.py", {{3, 3}}}},
       {}},
      {"start 0 count 0 adds nothing", file_diff("a/a.py", "b/a.py", "@@ -1,2 +0,0 @@\n"), {}, {}},
      {"old count 0", file_diff("a/a.py", "b/a.py", "@@ -10,0 +11,2 @@\n+a\n+b\n"), {{"a.py", {{11, 12}}}}, {}},
      {"section text after the header",
       file_diff("a/a.py", "b/a.py", "@@ -1,2 +1,3 @@ def f(+9,9):\n"),
       {{"a.py", {{1, 3}}}},
       {}},
      {"two adjacent hunks stay two",
       file_diff("a/a.py", "b/a.py", "@@ -1 +1 @@\n@@ -2 +2 @@\n"),
       {{"a.py", {{1, 1}, {2, 2}}}},
       {}},
      {"deleted python file", file_diff("a/gone.py", "/dev/null", "@@ -1,2 +0,0 @@\n-a\n-b\n"), {}, {"gone.py"}},
      {"renamed file counts under its new path",
       file_diff("a/old.py", "b/new.py", "@@ -1 +1 @@\n"),
       {{"new.py", {{1, 1}}}},
       {}},
      {"non-python file records nothing", file_diff("a/a.txt", "b/a.txt", "@@ -1 +1 @@\n"), {}, {}},
      {"deleted non-python file", file_diff("a/a.txt", "/dev/null", "@@ -1 +0,0 @@\n"), {}, {}},
      {"quoted path with octal escapes",
       file_diff("\"a/\\303\\244 b.py\"", "\"b/\\303\\244 b.py\"", "@@ -1 +1,2 @@\n"),
       {{"\xC3\xA4 b.py", {{1, 2}}}},
       {}},
      {"timestamp after a tab",
       file_diff("a/a.py\t2024-01-01", "b/a.py\t2024-01-01", "@@ -1 +5 @@\n"),
       {{"a.py", {{5, 5}}}},
       {}},
      {"start 0 with a count is kept for the range check",
       file_diff("a/a.py", "b/a.py", "@@ -1 +0,2 @@\n"),
       {{"a.py", {{0, 1}}}},
       {}},
      {"empty output", "", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangedLineMap changed;
    LinelessPathSet lineless;
    auto parsed = parse_hunk_diff(c.diff, changed, lineless, std::nullopt);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().detail;
    // Both containers are compared in full, so a row also shows that nothing landed in the wrong
    // one. A deleted Python file has /dev/null as its new side and is therefore recorded in the
    // lineless set under its old path.
    EXPECT_EQ(changed, c.changed);
    EXPECT_EQ(lineless, c.lineless);
  }
}

TEST(HunkDiffTest, ANewFileHeaderEndsThePreviousFile) {
  // The second "diff --git" line closes a.py, and b.py is not open until its own --- and +++
  // lines. The hunk +7 between them belongs to neither file and is dropped; +2,3 gives {2, 4} for
  // b.py.
  std::string diff = file_diff("a/a.py", "b/a.py", "@@ -1 +1 @@\n") +
                     "diff --git a/b.py b/b.py\n@@ -7 +7 @@\n--- a/b.py\n+++ b/b.py\n@@ -2 +2,3 @@\n";
  ChangedLineMap changed;
  LinelessPathSet lineless;
  ASSERT_TRUE(parse_hunk_diff(diff, changed, lineless, std::nullopt).has_value());
  EXPECT_EQ(changed, (ChangedLineMap{{"a.py", {{1, 1}}}, {"b.py", {{2, 4}}}}));
}

TEST(HunkDiffTest, TheFilterDecidesWhichFilesCount) {
  // Both files are Python, so only the filter can keep a.py out.
  std::string diff = file_diff("a/a.py", "b/a.py", "@@ -1 +1 @@\n") + file_diff("a/b.py", "b/b.py", "@@ -1 +2 @@\n");
  ChangedLineMap changed;
  LinelessPathSet lineless;
  ASSERT_TRUE(parse_hunk_diff(diff, changed, lineless, filter_of({"b.py"})).has_value());
  EXPECT_EQ(changed, (ChangedLineMap{{"b.py", {{2, 2}}}}));
}

TEST(HunkDiffTest, MalformedOutputFailsWithItsOwnText) {
  struct Case {
    std::string name;
    std::string diff;
    GitFailure error;
  };
  // A start must fit in 32 bits: 4294967296 is a bad start, while 4294967295 is accepted and then
  // overflows with a count of 2. A second comma is charged to the count. Octal escapes need three
  // digits and must fit in a byte, so \30 and \400 fail, while \377 unescapes and then fails the
  // UTF-8 check. The path rows have no hunks, so their errors come from the header lines alone.
  const Case cases[] = {
      {"no new-side piece", file_diff("a/a.py", "b/a.py", "@@ -1 @@\n"), {Output, "invalid Git hunk header"}},
      {"undecodable header", file_diff("a/a.py", "b/a.py", "@@ -1 +1 @@ \xff\n"), {Output, "invalid Git hunk header"}},
      {"bad start", file_diff("a/a.py", "b/a.py", "@@ -1 +x,1 @@\n"), {Output, "invalid Git hunk start"}},
      {"lone sign", file_diff("a/a.py", "b/a.py", "@@ -1 ++,1 @@\n"), {Output, "invalid Git hunk start"}},
      {"start too large", file_diff("a/a.py", "b/a.py", "@@ -1 +4294967296 @@\n"), {Output, "invalid Git hunk start"}},
      {"second comma", file_diff("a/a.py", "b/a.py", "@@ -1 +1,2,3 @@\n"), {Output, "invalid Git hunk count"}},
      {"overflow", file_diff("a/a.py", "b/a.py", "@@ -1 +4294967295,2 @@\n"), {Output, "Git hunk line range overflow"}},
      {"undecodable path", file_diff("a/\xff.py", "b/a.py", ""), {Output, "Git diff path is not valid UTF-8"}},
      {"unclosed quote", file_diff("\"a/a.py", "b/a.py", ""), {Output, "invalid quoted Git path"}},
      {"lone quote", file_diff("\"", "b/a.py", ""), {Output, "invalid quoted Git path"}},
      {"escape 400", file_diff("\"a/\\400.py\"", "b/a.py", ""), {Output, "invalid octal Git path escape"}},
      {"short octal", file_diff("\"a/\\30.py\"", "b/a.py", ""), {Output, "invalid octal Git path escape"}},
      {"unknown escape", file_diff("\"a/\\q.py\"", "b/a.py", ""), {Output, "invalid Git path escape"}},
      {"trailing backslash", file_diff("\"a/x\\\"", "b/a.py", ""), {Output, "invalid Git path escape"}},
      {"escapes that are not UTF-8",
       file_diff("\"a/\\377.py\"", "b/a.py", ""),
       {Output, "Git diff path is not valid UTF-8"}},
      {"backslash without filter",
       file_diff("a/x\\y.py", "b/x\\y.py", ""),
       {Path, "path contains an unsupported literal backslash: x\\y.py"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ChangedLineMap changed;
    LinelessPathSet lineless;
    auto parsed = parse_hunk_diff(c.diff, changed, lineless, std::nullopt);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

TEST(HeaderPathTest, UnquotesAndDropsEitherPrefix) {
  struct Case {
    std::string_view header;
    std::optional<std::string> path;
  };
  // The a/ or b/ prefix goes whichever side the header is from, and another one such as c/ stays
  // part of the path. In a quoted header the prefix stands inside the quotes.
  const Case cases[] = {
      {"a/x.py", "x.py"},
      {"b/x.py", "x.py"},
      {"c/x.py", "c/x.py"},
      {"/dev/null", std::nullopt},
      {"\"a/t\\tb.py\"", "t\tb.py"},
      {"\"b/q\\\"\\\\.py\"", "q\"\\.py"},
  };
  for (const auto& c : cases) {
    auto path = parse_diff_header_path(c.header, std::nullopt);
    // The last row unquotes to a path with a real backslash. Its expected path only serves to pick
    // this branch.
    if (c.path && c.path->find('\\') != std::string::npos) {
      EXPECT_FALSE(path.has_value()) << c.header;  // a literal backslash is refused without a filter
      continue;
    }
    ASSERT_TRUE(path.has_value()) << c.header;
    // The reader returns an optional inside the result, so /dev/null is a success that holds no
    // path, not a failure.
    EXPECT_EQ(*path, c.path) << c.header;
  }
}

TEST(NumstatTest, BinaryRecordsNameTheirPythonPaths) {
  LinelessPathSet lineless;
  // Dashes in both count columns mark a binary file. An empty third column marks a rename, whose
  // old and new paths follow as two more NUL-ended fields. These must be consumed for text files
  // too, or from.py would be read as a record of its own.
  std::string output =
      "-\t-\timage.py\0"
      "1\t2\ttext.py\0"
      "-\t-\t\0old.py\0new.py\0"
      "3\t4\t\0from.py\0to.py\0"
      "-\t-\tdata.bin\0"s;
  ASSERT_TRUE(parse_numstat(output, lineless, std::nullopt).has_value());
  // Both sides of the binary rename are recorded. The others drop out because they have line
  // counts or, like data.bin, are not Python.
  EXPECT_EQ(lineless, (LinelessPathSet{"image.py", "new.py", "old.py"}));

  LinelessPathSet filtered;
  // The filter is applied to each side of a rename by itself, so old.py can be recorded without
  // new.py.
  ASSERT_TRUE(parse_numstat(output, filtered, filter_of({"old.py"})).has_value());
  EXPECT_EQ(filtered, (LinelessPathSet{"old.py"}));

  LinelessPathSet none;
  EXPECT_TRUE(parse_numstat("", none, std::nullopt).has_value());
  EXPECT_TRUE(none.empty());
}

TEST(NumstatTest, MalformedRecordsFail) {
  struct Case {
    std::string name;
    std::string output;
    GitFailure error;
  };
  // A record needs two tabs before its path. With an empty path column the record is a rename even
  // at the end of the output, and both of its following fields must be there and not be empty.
  const Case cases[] = {
      {"one tab", "1\t2\0"s, {Output, "invalid Git numstat binary record"}},
      {"rename without new path", "1\t2\t\0old.py\0"s, {Output, "invalid Git numstat rename record"}},
      {"rename with empty old path", "1\t2\t\0\0new.py\0"s, {Output, "invalid Git numstat rename record"}},
      {"rename at the end", "1\t2\t"s, {Output, "invalid Git numstat rename record"}},
      {"undecodable binary path", "-\t-\t\xff.py\0"s, {Output, "Git numstat path is not valid UTF-8"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LinelessPathSet lineless;
    auto parsed = parse_numstat(c.output, lineless, std::nullopt);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), c.error);
  }
}

}  // namespace
}  // namespace zorbek::cli::target::git
