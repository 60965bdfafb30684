/*
 * Runs the search for a program along a colon-separated path against a small temporary tree, where
 * the same name is an executable file, a plain file and a directory in turn, so each test picks
 * what the search meets by the path it passes.
 */
#include "platform/spawn/program_path.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;

class ProgramPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    exec_dir_ = (dir_.path() / "bin").string();
    plain_dir_ = (dir_.path() / "plain").string();
    dir_.write("bin/tool", "#!/bin/sh\n");
    ::chmod((exec_dir_ + "/tool").c_str(), 0755);
    dir_.write("plain/tool", "not executable\n");
    ::chmod((plain_dir_ + "/tool").c_str(), 0644);
    // Directories usually carry execute bits too, so a check of the mode alone would take this one
    // for a program.
    fs::create_directories(dir_.path() / "dironly" / "tool");
  }
  testing::TempDir dir_;
  std::string exec_dir_;
  std::string plain_dir_;
};

TEST_F(ProgramPathTest, TakesOnlyAbsoluteEntriesThatHoldAnExecutableFile) {
  std::string dironly = (dir_.path() / "dironly").string();
  struct Case {
    std::string name;
    std::string path;
    std::optional<std::string> expected;
  };
  // The third path splits into "", ".", "" and the absolute directory, and only the last may
  // match.
  const Case cases[] = {
      {"absolute entry", exec_dir_, exec_dir_ + "/tool"},
      {"trailing slash", exec_dir_ + "/", exec_dir_ + "/tool"},
      {"empty and dot entries are never the current directory", ":.::" + exec_dir_, exec_dir_ + "/tool"},
      {"relative entry skipped", "bin", std::nullopt},
      {"non-executable file skipped", plain_dir_ + ":" + exec_dir_, exec_dir_ + "/tool"},
      {"directory named like the program skipped", dironly, std::nullopt},
      {"empty path", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_program_on_path("tool", c.path), c.expected);
  }
}

TEST_F(ProgramPathTest, RelativeEntriesAreIgnoredEvenWhenTheCurrentDirectoryHoldsTheProgram) {
  // The current directory belongs to the whole process: it is put back for later tests, and
  // EXPECT, unlike ASSERT, goes on to that step after a failure.
  auto old = fs::current_path();
  fs::current_path(exec_dir_);
  EXPECT_EQ(find_program_on_path("tool", ".:"), std::nullopt);
  EXPECT_EQ(find_program_on_path("tool", ":"), std::nullopt);
  fs::current_path(old);
}

TEST_F(ProgramPathTest, NamesWithASlashAreRefused) {
  // bin/tool does exist and is executable under this directory, so simply joining the two would
  // find it.
  EXPECT_EQ(find_program_on_path("bin/tool", dir_.path().string()), std::nullopt);
  EXPECT_EQ(find_program_on_path("", exec_dir_), std::nullopt);
}

}  // namespace
}  // namespace zorbek::platform
