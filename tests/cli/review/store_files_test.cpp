// The files around a review store: its side files, a journal written for
// another store, the folders that lead to it, and what a failed creation
// leaves.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../session/killed_writer.hpp"
#include "../sqlite/special_files.hpp"
#include "cli/review/store.hpp"
#include "store_fixture.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::review::testing {
namespace {

namespace fs = std::filesystem;
using sqlite::testing::k_special_kinds;
using sqlite::testing::make_special;
using sqlite::testing::special_problem;

// The largest side file a store accepts beside it, and the identity of a
// store made before stores had their own.
constexpr std::uint64_t k_side_limit = 32ULL * 1024 * 1024;
constexpr std::int64_t k_no_identity = 1;

std::vector<std::string> store_hashes(const std::string& file) {
  std::vector<std::string> found;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = file + suffix;
    found.push_back(std::string("file") + suffix + ": " +
                    (fs::is_regular_file(fs::symlink_status(path)) ? util::sha256_hex(read_file(path)) : "other"));
  }
  return found;
}

// One row per side file and kind: both openings refuse at once, naming it,
// and leave the store as it was.
TEST_F(ReviewStoreTest, SideFilesThatAreNotBoundedRegularFilesAreRefusedByName) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    for (const auto kind : k_special_kinds) {
      const std::string problem = special_problem(kind, k_side_limit);
      SCOPED_TRACE(std::string(suffix) + " " + problem);
      fs::remove_all(dir_.path());
      fs::create_directories(dir_.path());
      create_store();
      const std::string side = store_path() + suffix;
      if (!make_special(side, kind, k_side_limit)) {
        continue;  // a device node this machine does not let us make
      }
      const auto before = store_hashes(store_path());
      const std::string text = side + " " + problem + "; remove it or move it away and run the command again";
      auto recording = review_open_store(store_path(), k_project, counting_.checks());
      ASSERT_FALSE(recording);
      EXPECT_EQ(recording.error().invalid_input_message(), text);
      auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
      ASSERT_FALSE(reading);
      EXPECT_EQ(reading.error().invalid_input_message(), text);
      EXPECT_EQ(store_hashes(store_path()), before);
    }
  }
}

// Another store's journal beside a store, whether or not it holds the page
// of that store's identity, is never played in: before, a `list` replaced a
// store's events with the other store's. A store's own journal, left by a
// writer killed inside its transaction, still is (see
// StoreLeftByAKilledRecorderOpensAgain).
TEST_F(ReviewStoreTest, AJournalWrittenForAnotherStoreIsRefusedByName) {
  const std::string other = (dir_.path() / "other.db").string();
  const std::string spill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO candidates SELECT 'junk' || i, hex(randomblob(600)) FROM n";
  struct Case {
    std::string name;
    std::string writes;  // of the other store's killed writer
  };
  const Case cases[] = {
      {"a journal holding the other store's identity", "UPDATE metadata SET rowid = rowid;" + spill},
      {"a journal without it", spill},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    {
      ReviewStore store = open_store();
      for (const char* id : {"a", "b", "c"}) {
        ASSERT_TRUE(review_append_event(store, sample_key(id), 0, sample_draft("ours")));
      }
    }
    {
      auto store = review_open_store(other, k_project, counting_.checks());
      ASSERT_TRUE(store) << review_error_display(store.error());
      ASSERT_TRUE(review_append_event(*store, sample_key("z"), 0, sample_draft("theirs")));
    }
    session::testing::leave_killed_writer(other, c.writes);
    ASSERT_TRUE(session::testing::has_hot_journal(other));
    fs::copy_file(other + "-journal", store_path() + "-journal");
    const auto before = store_hashes(store_path());
    const std::string text =
        store_path() +
        "-journal was written for another database than this review store: playing it in would replace the store's "
        "assessments with another's; move that file away and run the command again, and the store opens with what "
        "its own file holds";
    auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().invalid_input_message(), text);
    auto recording = review_open_store(store_path(), k_project, counting_.checks());
    ASSERT_FALSE(recording);
    EXPECT_EQ(recording.error().invalid_input_message(), text);
    EXPECT_EQ(store_hashes(store_path()), before);

    fs::remove(store_path() + "-journal");
    auto store = review_open_for_reading(store_path(), k_project, counting_.checks());
    ASSERT_TRUE(store && store->has_value());
    auto history = review_read_history(**store);
    ASSERT_TRUE(history);
    EXPECT_EQ(history->size(), 3U) << "the store's own assessments";
  }
}

// Only the store's own name may not be a link: a store in a folder reached
// through links is created, recorded into and read there. Before, every
// opening through such a folder failed as SQLite refused the linked name.
TEST_F(ReviewStoreTest, StoreInAFolderReachedThroughALinkWorks) {
  fs::create_directories(dir_.path() / "real" / "deeper");
  fs::create_directory_symlink(dir_.path() / "real", dir_.path() / "linked");
  const std::string through = (dir_.path() / "linked" / "deeper" / "review.db").string();
  {
    auto store = review_open_store(through, k_project, counting_.checks());
    ASSERT_TRUE(store) << review_error_display(store.error());
    ASSERT_TRUE(review_append_event(*store, sample_key("a"), 0, sample_draft("through the link")));
  }
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_.path() / "real" / "deeper" / "review.db")));
  auto again = review_open_store(through, k_project, counting_.checks());
  ASSERT_TRUE(again) << review_error_display(again.error());
  auto reading = review_open_for_reading(through, k_project, counting_.checks());
  ASSERT_TRUE(reading && reading->has_value()) << (reading ? "missing" : review_error_display(reading.error()));
  auto history = review_read_history(**reading);
  ASSERT_TRUE(history);
  ASSERT_EQ(history->size(), 1U);
}

// Fails, once, the first look at `file` made after it exists: the look an
// opening takes at the store it has just created.
class FailingLookAtCreatedFile final : public platform::Sys {
 public:
  explicit FailingLookAtCreatedFile(std::string file) : file_(std::move(file)) {}
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    if (!failed_ && name == file_ && fs::exists(file_)) {
      failed_ = true;
      errno = EIO;
      return -1;
    }
    return platform::Sys::fstatat(dir, name, out, flags);
  }

 private:
  std::string file_;
  bool failed_ = false;
};

// A `record` whose creation of a new store fails after the file was made
// leaves no file behind, so the next one creates the store afresh instead of
// refusing a file that never held anything.
TEST_F(ReviewStoreTest, AFailedCreationLeavesNothingBehind) {
  FailingLookAtCreatedFile sys(store_path());
  auto store = review_open_store(store_path(), k_project, counting_.checks(), util::real_retry_clock(), sys);
  ASSERT_FALSE(store);
  EXPECT_TRUE(std::holds_alternative<ReviewError::Io>(store.error().value)) << review_error_display(store.error());
  EXPECT_FALSE(fs::exists(fs::symlink_status(store_path())));
  EXPECT_FALSE(fs::exists(store_path() + "-journal"));
  auto again = review_open_store(store_path(), k_project, counting_.checks());
  EXPECT_TRUE(again) << review_error_display(again.error());
}

// A store carries an identity of its own from its creation, and a store made
// before stores had one is given one by its next `record`.
TEST_F(ReviewStoreTest, EveryStoreRecordedIntoHasAnIdentityOfItsOwn) {
  create_store();
  const std::int64_t first = query_int(store_path(), "SELECT rowid FROM metadata");
  EXPECT_GT(first, k_no_identity);
  const std::string second_path = (dir_.path() / "second.db").string();
  ASSERT_TRUE(review_open_store(second_path, k_project, counting_.checks()));
  EXPECT_NE(query_int(second_path, "SELECT rowid FROM metadata"), first);

  run_sql(store_path(), "UPDATE metadata SET rowid = 1");
  ASSERT_TRUE(review_open_for_reading(store_path(), k_project, counting_.checks()));
  EXPECT_EQ(query_int(store_path(), "SELECT rowid FROM metadata"), k_no_identity) << "reading changes nothing";
  ASSERT_TRUE(review_open_store(store_path(), k_project, counting_.checks()));
  EXPECT_GT(query_int(store_path(), "SELECT rowid FROM metadata"), k_no_identity);
}

}  // namespace
}  // namespace zorbek::cli::review::testing
