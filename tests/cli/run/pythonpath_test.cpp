/*
 * Checks how the environment of a test process is put together: the PYTHONPATH that points at a
 * worker's copy, the tool's own variables, and the snapshot of the live environment they start
 * from. Paths inside the project are rewritten to the same place under the worker root, while
 * paths outside it are kept. A segment that repeats an earlier one is dropped, so the order in
 * which the sources are read decides which position survives.
 */
#include "cli/run/pythonpath.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorbek::cli::run {
namespace {

namespace fs = std::filesystem;

// A project with a "src" layout and a sibling directory outside it; the
// worker root need not exist (nothing resolves through it).
class PythonPathTest : public ::testing::Test {
 protected:
  // The expected strings are built from canonical paths, because the temporary directory may
  // itself be reached through a symbolic link and the results would then be spelled differently.
  PythonPathTest() {
    fs::create_directories(dir_.path() / "proj" / "src" / "pkg");
    fs::create_directories(dir_.path() / "proj" / "lib");
    fs::create_directories(dir_.path() / "outside");
    project_ = fs::canonical(dir_.path() / "proj").string();
    outside_ = fs::canonical(dir_.path() / "outside").string();
  }

  // A failed build is recorded and gives an empty string instead of ending the test, so the
  // remaining rows of a table still run.
  [[nodiscard]] std::string pythonpath(const std::vector<std::string>& import_roots,
                                       const std::vector<std::string>& source_roots,
                                       const EnvironmentVariables& inherited) const {
    auto built = build_pythonpath_environment(project_, worker_, import_roots, source_roots, inherited);
    EXPECT_TRUE(built.has_value());
    return built ? built->at("PYTHONPATH") : std::string();
  }

  zorbek::testing::TempDir dir_;
  std::string project_;
  std::string outside_;
  std::string worker_ = "/managed/worker-0";
};

TEST_F(PythonPathTest, SegmentsComeInOrderMappedIntoTheWorker) {
  struct Case {
    const char* name;
    std::vector<std::string> import_roots;
    std::vector<std::string> source_roots;
    std::optional<std::string> inherited;
    std::string expected;
  };
  const std::string w = worker_;
  // The order is worker root, import roots, source roots, inherited entries. In the row where
  // entries keep their order, "src" comes in as a source root first, so the inherited project
  // "src" is dropped and the outside directory and "lib" follow. In the row with empty entries,
  // "::<project>/lib:" splits into three empty entries and one path; the empty ones map to the
  // worker root, which is already there, so only "lib" is added.
  const Case cases[] = {
      {"nothing inherited", {}, {}, std::nullopt, w},
      {"import roots then source roots", {"lib"}, {"src"}, std::nullopt, w + ":" + w + "/lib:" + w + "/src"},
      {"import root dot adds nothing", {".", "./"}, {}, std::nullopt, w},
      {"absolute source root inside the project", {}, {project_ + "/src"}, std::nullopt, w + ":" + w + "/src"},
      {"source root spelled with dots counts once", {"src"}, {"./lib/../src"}, std::nullopt, w + ":" + w + "/src"},
      {"inherited project root is the worker root", {}, {}, project_, w},
      {"inherited empty entries name the project root", {}, {}, "::" + project_ + "/lib:", w + ":" + w + "/lib"},
      {"inherited entries keep their order",
       {},
       {"src"},
       outside_ + ":" + project_ + "/src:" + project_ + "/lib",
       w + ":" + w + "/src:" + outside_ + ":" + w + "/lib"},
      {"outside source root stays canonical", {}, {"../outside/./"}, std::nullopt, w + ":" + outside_},
      {"missing inside path is mapped lexically", {}, {"gone/../src/new"}, std::nullopt, w + ":" + w + "/src/new"},
  };
  for (const Case& c : cases) {
    EnvironmentVariables inherited{{"HOME", "/home/u"}};
    // Without a value the variable is absent from the map altogether, which is a different input
    // from one that is present but empty, since an empty entry names the project root.
    if (c.inherited) {
      inherited.emplace("PYTHONPATH", *c.inherited);
    }
    EXPECT_EQ(pythonpath(c.import_roots, c.source_roots, inherited), c.expected) << c.name;
  }
}

TEST_F(PythonPathTest, SymlinkedProjectRootStillMapsIntoTheWorker) {
  std::error_code error;
  fs::create_directory_symlink(project_, dir_.path() / "link", error);
  if (error) {
    GTEST_SKIP() << "cannot create a symbolic link: " << error.message();
  }
  const std::string link = (dir_.path() / "link").string();
  // The root is given through the link and the source root through the real path; they match only
  // if both are resolved before they are compared.
  auto built = build_pythonpath_environment(link, worker_, {}, std::vector<std::string>{project_ + "/src"}, {});
  ASSERT_TRUE(built.has_value());
  EXPECT_EQ(built->at("PYTHONPATH"), worker_ + ":" + worker_ + "/src");
}

TEST_F(PythonPathTest, OnlyTheExactNameIsReadAndReplaced) {
  // Variable names are case-sensitive here, so the two other spellings are separate variables and
  // must come through with their values untouched.
  const EnvironmentVariables inherited{
      {"PYTHONPATH", project_ + "/lib"}, {"pythonpath", "/elsewhere"}, {"PythonPath", "/other"}, {"PATH", "/bin"}};
  auto built = build_pythonpath_environment(project_, worker_, {}, {}, inherited);
  ASSERT_TRUE(built.has_value());
  const EnvironmentVariables expected{{"PATH", "/bin"},
                                      {"PYTHONPATH", worker_ + ":" + worker_ + "/lib"},
                                      {"PythonPath", "/other"},
                                      {"pythonpath", "/elsewhere"}};
  EXPECT_EQ(*built, expected);
  EXPECT_EQ(inherited.at("PYTHONPATH"), project_ + "/lib") << "the input is not changed";
}

// PYTHONPATH has no way to escape a colon, so "a:b" would be read back as the two entries "a" and
// "b"; the build has to fail instead.
TEST_F(PythonPathTest, SegmentHoldingTheSeparatorFails) {
  fs::create_directories(dir_.path() / "proj" / "a:b");
  const auto built = build_pythonpath_environment(project_, worker_, {}, std::vector<std::string>{"a:b"}, {});
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(workspace::workspace_error_message(built.error()),
            "cannot construct PYTHONPATH: path segment contains `:`");

  // The worker root is a segment too, so a colon in it fails even with no other roots given.
  const auto bad_worker = build_pythonpath_environment(project_, "/managed/w:0", {}, {}, {});
  EXPECT_FALSE(bad_worker.has_value());
}

// The second, third and last inputs all normalize to "/w/src", which the first one already added,
// and "/w/Src" differs by case, so five inputs leave two segments. The list and the set must be
// the same pair on each call, since the set is what remembers earlier segments.
TEST(PushUniquePythonPathSegment, FirstSpellingWinsAndCaseMatters) {
  std::vector<std::string> segments;
  std::set<std::string, std::less<>> seen;
  for (const char* segment : {"/w/src", "/w/./src/", "/w/x/../src", "/w/Src", "/w/src"}) {
    push_unique_pythonpath_segment(segment, segments, seen);
  }
  EXPECT_EQ(segments, (std::vector<std::string>{"/w/src", "/w/Src"}));
}

TEST(BuildTestEnvironment, PurgesInheritedToolVariablesInAnyCase) {
  struct Case {
    const char* name;
    std::optional<std::string_view> run_id;
    std::optional<std::string_view> mutant_id;
    EnvironmentVariables expected;
  };
  const Case cases[] = {
      {"mutant",
       "run-1",
       "m-7",
       {{"KEEP", "1"}, {"ZORBEK_MUTANT_ID", "m-7"}, {"ZORBEK_RUN_ID", "run-1"}, {"ZORBEK_WORKER_ROOT", "/w"}}},
      {"baseline never sees a mutant ID",
       "run-1",
       std::nullopt,
       {{"KEEP", "1"}, {"ZORBEK_RUN_ID", "run-1"}, {"ZORBEK_WORKER_ROOT", "/w"}}},
      {"no run ID drops the inherited one", std::nullopt, std::nullopt, {{"KEEP", "1"}, {"ZORBEK_WORKER_ROOT", "/w"}}},
  };
  for (const Case& c : cases) {
    // The stale names are in mixed case on purpose: one left behind under another spelling would
    // show up as an extra entry in the comparison.
    EnvironmentVariables variables{
        {"KEEP", "1"}, {"ZORBEK_RUN_ID", "stale"}, {"zorbek_mutant_id", "stale"}, {"Zorbek_Worker_Root", "/stale"}};
    build_test_environment(variables, "/w", c.run_id, c.mutant_id);
    EXPECT_EQ(variables, c.expected) << c.name;
  }
}

TEST(CurrentProcessEnvironment, ReadsTheLiveEnvironment) {
  // The value holds an equals sign of its own, so an entry must be split at the first one only.
  ASSERT_EQ(::setenv("ZORBEK_LEAVES_PROBE", "a=b", 1), 0);
  // The variable is unset before the assertions, so a failing one cannot leave it behind for later
  // tests.
  const EnvironmentVariables variables = current_process_environment();
  ::unsetenv("ZORBEK_LEAVES_PROBE");
  ASSERT_TRUE(variables.contains("ZORBEK_LEAVES_PROBE"));
  EXPECT_EQ(variables.at("ZORBEK_LEAVES_PROBE"), "a=b");
}

}  // namespace
}  // namespace zorbek::cli::run
