/*
 * Checks how a requested metrics path is sorted. A path that would replace a protected input comes
 * back as an error, while one that cannot be used gives a MetricsNotAuthorized value with its
 * reason. A usable path gives a MetricsDestination with the file name and an open descriptor of
 * the parent directory, and no path at all gives MetricsNotRequested. The fixture lays out a small
 * tree with protected files and one protected directory.
 */
#include "cli/run/metrics_destination.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "special_entries.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::run {
namespace {

namespace fs = std::filesystem;

class MetricsDestinationTest : public ::testing::Test {
 protected:
  MetricsDestinationTest() {
    dir_.write("proj/src/a.py", "x = 1\n");
    fs::create_directories(dir_.path() / "session.lock");
    // The inputs are built on the canonical path, so a symlink on the way to the temporary
    // directory cannot make equal places look different.
    root_ = fs::canonical(dir_.path()).string();
    // session.db and session.db-wal are named here but never created: a protected name counts even
    // while no file has it.
    inputs_.files = {root_ + "/proj/src/a.py", root_ + "/session.db", root_ + "/session.db-wal"};
    inputs_.directory = root_ + "/session.lock";
  }
  [[nodiscard]] std::expected<MetricsDestinationCheck, MetricsCollision> check(const std::string& path) const {
    return metrics_destination_check(path, inputs_);
  }

  zorbek::testing::TempDir dir_;
  std::string root_;
  ProtectedInputs inputs_;
};

TEST_F(MetricsDestinationTest, CollisionsStopTheRun) {
  std::error_code error;
  fs::create_directory_symlink(root_ + "/proj", root_ + "/link", error);
  struct Case {
    std::string path;
    std::string input;
  };
  std::vector<Case> cases = {
      {root_ + "/proj/src/a.py", root_ + "/proj/src/a.py"},
      {root_ + "/proj/src/../src/a.py", root_ + "/proj/src/a.py"},
      {root_ + "/session.db-wal", root_ + "/session.db-wal"},  // does not exist yet
      {root_ + "/session.lock", root_ + "/session.lock"},
      {root_ + "/session.lock/m.json", root_ + "/session.lock"},
      {root_ + "/session.lock/new/m.json", root_ + "/session.lock"},
  };
  // The link case is added only if the symlink could be made, so a system without them still runs
  // the rest.
  if (!error) {
    cases.push_back({root_ + "/link/src/a.py", root_ + "/proj/src/a.py"});
  }
  for (const Case& c : cases) {
    const auto result = check(c.path);
    ASSERT_FALSE(result.has_value()) << c.path;
    EXPECT_EQ(result.error().message, "metrics destination " + c.path + " would replace protected input " + c.input);
  }
}

TEST_F(MetricsDestinationTest, UnusableDestinationsAreReportedNotFatal) {
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
      {root_ + "/out/", "metrics destination requires a directory"},
      {root_ + "/out/..", "metrics destination requires a directory"},
      {root_ + "/missing/m.json", "metrics parent does not exist"},
  };
  for (const Case& c : cases) {
    const auto result = check(c.path);
    ASSERT_TRUE(result.has_value()) << c.path;
    const auto* refused = std::get_if<MetricsNotAuthorized>(&*result);
    ASSERT_NE(refused, nullptr) << c.path;
    EXPECT_EQ(refused->message, "metrics destination " + c.path + " was not authorized: " + c.reason);
  }
  const auto none = metrics_destination_check(std::nullopt, inputs_);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(std::holds_alternative<MetricsNotRequested>(*none));
}

TEST_F(MetricsDestinationTest, AnAuthorizedDestinationHoldsItsDirectory) {
  // "A.PY" and "a.py." are close to the protected a.py but are other names, and the colon has no
  // special meaning, so all are accepted unchanged.
  for (const std::string name : {"m.json", "A.PY", "a.py.", "stream:name"}) {
    const auto result = check(root_ + "/proj/src/" + name);
    ASSERT_TRUE(result.has_value()) << name;
    const auto* destination = std::get_if<MetricsDestination>(&*result);
    ASSERT_NE(destination, nullptr) << name;
    EXPECT_EQ(destination->file_name, name);
    struct stat st {};
    ASSERT_EQ(::fstat(destination->directory->get(), &st), 0);
    struct stat expected {};
    ASSERT_EQ(::stat((root_ + "/proj/src").c_str(), &expected), 0);
    // Equal inode numbers show that the held descriptor is open on the parent directory of the
    // path.
    EXPECT_EQ(st.st_ino, expected.st_ino);
  }
}

TEST_F(MetricsDestinationTest, AnExistingDestinationMustBeARegularFile) {
  for (const testing::SpecialEntry& entry : testing::special_entries()) {
    const std::string path = root_ + "/special";
    // All kinds use the same name in turn, so the entry of the round before has to go first.
    fs::remove_all(path);
    if (!testing::make_special_entry(path, entry.kind)) {
      ::testing::Test::RecordProperty("not_made", entry.word);
      continue;
    }
    const auto result = check(path);
    ASSERT_TRUE(result.has_value()) << entry.word;
    const auto* refused = std::get_if<MetricsNotAuthorized>(&*result);
    ASSERT_NE(refused, nullptr) << entry.word;
    EXPECT_EQ(refused->message, "metrics destination " + path + " was not authorized: destination is a " + entry.word +
                                    ", not a regular file");
  }
  dir_.write("old.json", "{}\n");
  const auto replaced = check(root_ + "/old.json");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_TRUE(std::holds_alternative<MetricsDestination>(*replaced)) << "a regular file is replaced";
}

}  // namespace
}  // namespace zorbek::cli::run
