/*
 * Runs tables of path texts through the two path helpers and compares the results; both work on
 * the text alone, so none of these paths has to exist.
 */
#include "cli/run/workspace_paths.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace zorbek::cli::run {
namespace {

// An empty string means the path is the base itself, while nullopt means it lies elsewhere:
// "/projects" is not under "/proj", since the match must end at a component.
TEST(RelativePathUnder, ComparesWholeComponentsExactly) {
  struct Case {
    const char* path;
    const char* base;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"/proj/src/a.py", "/proj", "src/a.py"},
      {"/proj/src/a.py", "/proj/", "src/a.py"},
      {"/proj//src/./a.py", "/proj", "src/a.py"},
      {"/proj", "/proj", ""},
      {"/proj/", "/proj", ""},
      {"/projects", "/proj", std::nullopt},
      {"/proj", "/proj/src", std::nullopt},
      {"/Proj/src", "/proj", std::nullopt},  // Linux names differ by case
      {"/proj/\xc3\x89", "/proj/\xc3\xa9", std::nullopt},
      {"proj/src", "/proj", std::nullopt},  // relative never lies under absolute
      {"src/pkg", "src", "pkg"},
      {"/a/../b", "/a", "../b"},  // lexical only: ".." is kept as written
      {"/", "/", ""},
      {"/etc", "/", "etc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(relative_path_under(c.path, c.base), c.expected) << c.path << " under " << c.base;
  }
}

// A parent with nothing left to remove is dropped: "a/b/../../.." loses b, then a, and the third
// step changes nothing, which leaves "".
TEST(NormalizePathLexically, DropsDotsAndFoldsParents) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/a/./b/../c", "/a/c"},
      {"../a", "a"},
      {"/..", "/"},
      {"/../../x", "/x"},
      {"a/b/../../..", ""},
      {".", ""},
      {"./a/", "a"},
      {"a//b///", "a/b"},
      {"/", "/"},
      {"", ""},
      {"/a/b/c/../../d", "/a/d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalize_path_lexically(c.path), c.expected) << c.path;
  }
}

}  // namespace
}  // namespace zorbek::cli::run
