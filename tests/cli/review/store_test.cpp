#include "cli/review/store.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../session/killed_writer.hpp"
#include "cli/review/schema.hpp"
#include "cli/session/store.hpp"
#include "store_fixture.hpp"
#include "support/faulty_sys.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::review::testing {
namespace {

namespace fs = std::filesystem;

// A clock that only moves when the opening pauses, by the pause it asked for.
struct SteppingClock {
  std::chrono::steady_clock::time_point now{};
  std::vector<std::chrono::nanoseconds> pauses;
  util::RetryClock clock() {
    return util::RetryClock{[this] { return now; },
                            [this](std::chrono::nanoseconds pause) {
                              pauses.push_back(pause);
                              now += pause;
                            }};
  }
};

void make_sized_file(const std::string& path, off_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

TEST_F(ReviewStoreTest, ReadingAMissingStoreCreatesNothing) {
  auto store = review_open_for_reading(store_path(), k_project, counting_.checks());
  ASSERT_TRUE(store) << review_error_display(store.error());
  EXPECT_FALSE(store->has_value());
  EXPECT_FALSE(fs::exists(store_path()));
}

TEST_F(ReviewStoreTest, RecordCreatesAStoreThatReadingAccepts) {
  SteppingClock clock;
  {
    auto store = review_open_store(store_path(), k_project, counting_.checks(), clock.clock());
    ASSERT_TRUE(store) << review_error_display(store.error());
    EXPECT_EQ(store->project, k_project);
  }
  EXPECT_TRUE(clock.pauses.empty()) << "the creator never waits";
  EXPECT_EQ(query_int(store_path(), "PRAGMA application_id"), 1514885718);
  auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
  ASSERT_TRUE(reading) << review_error_display(reading.error());
  EXPECT_TRUE(reading->has_value());
  // An existing store opens for record again, without waiting.
  auto again = review_open_store(store_path(), k_project, counting_.checks(), clock.clock());
  ASSERT_TRUE(again) << review_error_display(again.error());
  EXPECT_TRUE(clock.pauses.empty());
}

TEST_F(ReviewStoreTest, RelativePathIsOpenedFromTheWorkingDirectory) {
  const fs::path before = fs::current_path();
  fs::current_path(dir_.path());
  auto store = review_open_store("review.db", k_project, counting_.checks());
  fs::current_path(before);
  ASSERT_TRUE(store) << review_error_display(store.error());
  EXPECT_TRUE(fs::is_regular_file(store_path()));
}

TEST_F(ReviewStoreTest, EmptyFileIsWaitedOnThenRefused) {
  make_sized_file(store_path(), 0);
  SteppingClock clock;
  auto store = review_open_store(store_path(), k_project, counting_.checks(), clock.clock());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().invalid_input_message(), k_review_store_never_created);
  ASSERT_EQ(clock.pauses.size(), 100U);
  for (const auto pause : clock.pauses) {
    EXPECT_EQ(pause, std::chrono::milliseconds(10));
  }
  EXPECT_EQ(fs::file_size(store_path()), 0U);

  auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().invalid_input_message(), k_review_store_never_created);
}

TEST_F(ReviewStoreTest, FileSizeLimitIsSixteenMebibytes) {
  // One byte over: refused before SQLite sees the file.
  make_sized_file(store_path(), 16 * 1024 * 1024 + 1);
  auto store = review_open_store(store_path(), k_project, counting_.checks());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().invalid_input_message(), "review store must be a regular file of at most 16 MiB");
  auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().invalid_input_message(), "review store must be a regular file of at most 16 MiB");

  // A real store padded to exactly 16 MiB: opened, and judged by its pages.
  fs::remove(store_path());
  create_store();
  fs::resize_file(store_path(), 16 * 1024 * 1024);
  auto padded = review_open_for_reading(store_path(), k_project, counting_.checks());
  ASSERT_TRUE(padded) << review_error_display(padded.error());
  EXPECT_TRUE(padded->has_value());
  EXPECT_TRUE(review_open_store(store_path(), k_project, counting_.checks()));
}

TEST_F(ReviewStoreTest, LinksDirectoriesAndOtherFilesAreRefusedUnchanged) {
  const std::string target = (dir_.path() / "real.db").string();
  {
    auto made = review_open_store(target, k_project, counting_.checks());
    ASSERT_TRUE(made);
  }
  const std::string target_bytes = read_file(target);
  fs::create_symlink(target, store_path());
  fs::create_symlink(dir_.path() / "nowhere.db", dir_.path() / "dangling.db");
  fs::create_directory(dir_.path() / "dir.db");
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.db").c_str(), 0600), 0);
  for (const std::string name : {"review.db", "dangling.db", "dir.db", "fifo.db"}) {
    SCOPED_TRACE(name);
    const std::string path = (dir_.path() / name).string();
    auto store = review_open_store(path, k_project, counting_.checks());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().invalid_input_message(), "review store must be a regular file of at most 16 MiB");
    auto reading = review_open_for_reading(path, k_project, counting_.checks());
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().invalid_input_message(), "review store must be a regular file of at most 16 MiB");
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "nowhere.db")) << "a dangling link's target was created";
  EXPECT_EQ(read_file(target), target_bytes);
}

// Swaps a link to `target` in at the store path right after the opening
// checked the path's own metadata, as a racing process could.
class SwappingSys final : public platform::Sys {
 public:
  SwappingSys(std::string path, std::string target) : path_(std::move(path)), target_(std::move(target)) {}
  int fstatat(int dir, const char* name, struct stat* out, int flags) override {
    const int rc = Sys::fstatat(dir, name, out, flags);
    if (rc == 0 && path_ == name) {
      const std::string aside = path_ + ".link";
      if (::symlink(target_.c_str(), aside.c_str()) != 0 || ::rename(aside.c_str(), path_.c_str()) != 0) {
        ADD_FAILURE() << "could not swap the link in";
      }
    }
    return rc;
  }

 private:
  std::string path_;
  std::string target_;
};

TEST_F(ReviewStoreTest, LinkSwappedInAfterTheCheckIsNotFollowed) {
  const std::string target = (dir_.path() / "other.db").string();
  {
    auto made = review_open_store(target, k_project, counting_.checks());
    ASSERT_TRUE(made);
  }
  const std::string target_bytes = read_file(target);
  for (const bool for_record : {true, false}) {
    SCOPED_TRACE(for_record ? "record" : "reading");
    fs::remove(store_path());
    create_store();
    SwappingSys sys(store_path(), target);
    bool refused = false;
    if (for_record) {
      auto store = review_open_store(store_path(), k_project, counting_.checks(), util::real_retry_clock(), sys);
      refused = !store && std::holds_alternative<ReviewError::Database>(store.error().value);
    } else {
      auto store = review_open_for_reading(store_path(), k_project, counting_.checks(), sys);
      refused = !store && std::holds_alternative<ReviewError::Database>(store.error().value);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(fs::is_symlink(store_path()));
  }
  EXPECT_EQ(read_file(target), target_bytes);
}

TEST_F(ReviewStoreTest, StoreOfAnotherApplicationIsRefusedUnchanged) {
  create_store();
  run_sql(store_path(), "PRAGMA application_id=1234");
  const std::string before = read_file(store_path());
  SteppingClock clock;
  auto store = review_open_store(store_path(), k_project, counting_.checks(), clock.clock());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().invalid_input_message(), "unrecognized review database or schema version");
  EXPECT_TRUE(clock.pauses.empty()) << "a user_version of 1 ends the wait";
  auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
  ASSERT_FALSE(reading);
  EXPECT_EQ(reading.error().invalid_input_message(), "unrecognized review database or schema version");
  EXPECT_EQ(read_file(store_path()), before);
}

// A session database given as the review store: with its last commits still
// only in its write-ahead log (a connection that may write would fold the log
// into the file when it closes), or closed cleanly in write-ahead-log mode (a
// read-only connection would make the log and its index beside it). Both
// opens refuse it, and the file and its companions stay as they were, none
// added.
TEST_F(ReviewStoreTest, SessionDatabaseIsRefusedUnchanged) {
  const std::string source = (dir_.path() / "session.db").string();
  for (const bool live_log : {true, false}) {
    SCOPED_TRACE(live_log ? "live write-ahead log" : "closed cleanly");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      fs::remove(source + suffix);
      fs::remove(store_path() + suffix);
    }
    {
      auto session = session::open_session_database(source);
      ASSERT_TRUE(session) << session.error().text;
      auto more = session->connection.execute(
          "PRAGMA wal_autocheckpoint=0; INSERT INTO fingerprints VALUES "
          "(zeroblob(32), 11)");
      ASSERT_TRUE(more) << more.error().message;
      if (live_log) {
        fs::copy_file(source, store_path());
        fs::copy_file(source + "-wal", store_path() + "-wal");
      }
    }
    if (!live_log) {
      ASSERT_FALSE(fs::exists(source + "-wal"));
      fs::copy_file(source, store_path());
    }
    // The SHA-256 of the store and of each companion, or "absent".
    auto companions = [&] {
      std::vector<std::string> found;
      for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string path = store_path() + suffix;
        found.push_back(std::string("store") + suffix + ": " +
                        (fs::exists(path) ? util::sha256_hex(read_file(path)) : "absent"));
      }
      return found;
    };
    const auto before = companions();
    SteppingClock clock;
    auto store = review_open_store(store_path(), k_project, counting_.checks(), clock.clock());
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().invalid_input_message(), "unrecognized review database or schema version");
    EXPECT_EQ(companions(), before);
    auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().invalid_input_message(), "unrecognized review database or schema version");
    EXPECT_EQ(companions(), before);
  }
}

// Writes that the killed writers below have SQLite spill before they are
// killed: the project row changed and about ninety pages of rows, so the
// file itself holds part of the transaction (read as it is, it would name
// another project) and the journal holds the pages it replaced.
constexpr std::string_view k_spilled_writes =
    "UPDATE metadata SET project = project || '-changed';"
    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
    "INSERT INTO candidates SELECT 'junk' || i, hex(randomblob(600)) FROM n";

// The SHA-256 of the file and of each companion beside it, or "absent".
std::vector<std::string> companion_hashes(const std::string& file) {
  std::vector<std::string> found;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string path = file + suffix;
    found.push_back(std::string("file") + suffix + ": " +
                    (fs::exists(path) ? util::sha256_hex(read_file(path)) : "absent"));
  }
  return found;
}

// A `record` killed inside its transaction leaves a hot journal, which a
// read-only connection cannot play back. Whichever opening comes next, the
// store is judged as it will be once the journal is played back, recovered,
// and then holds exactly what was committed; the other opening finds it
// recovered.
TEST_F(ReviewStoreTest, StoreLeftByAKilledRecorderOpensAgain) {
  for (const bool reading_first : {true, false}) {
    SCOPED_TRACE(reading_first ? "list first" : "record first");
    for (const char* suffix : {"", "-journal"}) {
      fs::remove(store_path() + suffix);
    }
    {
      ReviewStore store = open_store();
      ASSERT_TRUE(review_append_event(store, sample_key("a"), 0, sample_draft("committed")));
    }
    session::testing::leave_killed_writer(store_path(), k_spilled_writes);
    ASSERT_TRUE(session::testing::has_hot_journal(store_path()));

    auto read_events = [&] {
      auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
      EXPECT_TRUE(reading) << review_error_display(reading.error());
      std::vector<std::string> reasons;
      if (reading && reading->has_value()) {
        auto history = review_read_history(**reading);
        EXPECT_TRUE(history) << review_error_display(history.error());
        for (const StoredReviewCandidate& candidate : history.value_or(std::vector<StoredReviewCandidate>{})) {
          for (const ReviewEvent& event : candidate.events) {
            reasons.push_back(candidate.key.candidate_id + " " + event.draft.reason);
          }
        }
      }
      return reasons;
    };
    auto record_again = [&] {
      auto store = review_open_store(store_path(), k_project, counting_.checks());
      ASSERT_TRUE(store) << review_error_display(store.error());
      auto appended = review_append_event(*store, sample_key("a"), 1, sample_draft("after the crash"));
      ASSERT_TRUE(appended) << review_error_display(appended.error());
    };
    if (reading_first) {
      EXPECT_EQ(read_events(), std::vector<std::string>{"m1_a committed"});
      EXPECT_FALSE(fs::exists(store_path() + "-journal")) << "played back and removed";
      record_again();
    } else {
      record_again();
      EXPECT_FALSE(fs::exists(store_path() + "-journal")) << "played back and removed";
    }
    EXPECT_EQ(read_events(), (std::vector<std::string>{"m1_a committed", "m1_a after the crash"}));
    EXPECT_EQ(query_text(store_path(), "PRAGMA quick_check"), "ok");
    EXPECT_EQ(query_int(store_path(), "SELECT count(*) FROM candidates"), 1);
  }
}

// A journal is played back into a file only once the result has been judged
// ours. Another program's database with the hot journal of its own killed
// writer, and our store with a hot journal that belongs to another database,
// are refused by both openings, and the file and its journal stay as they
// were.
TEST_F(ReviewStoreTest, HotJournalIsNeverPlayedIntoAFileNotJudgedOurs) {
  const std::string other = (dir_.path() / "other.db").string();
  auto make_other = [&](const std::string& path) {
    ASSERT_TRUE(sqlite::Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    run_sql(path, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES ('a')");
    session::testing::leave_killed_writer(
        path,
        "UPDATE notes SET body = 'b';"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
        "INSERT INTO notes(body) SELECT hex(randomblob(600)) FROM n");
  };
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"another program's database", [&] { make_other(store_path()); }},
      {"our store with another database's journal",
       [&] {
         create_store();
         make_other(other);
         fs::copy_file(other + "-journal", store_path() + "-journal");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-journal"}) {
      fs::remove(store_path() + suffix);
      fs::remove(other + suffix);
    }
    c.make();
    if (HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(session::testing::has_hot_journal(store_path()));
    const auto before = companion_hashes(store_path());
    SteppingClock clock;
    auto store = review_open_store(store_path(), k_project, counting_.checks(), clock.clock());
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().invalid_input_message()) << review_error_display(store.error());
    EXPECT_EQ(companion_hashes(store_path()), before);
    auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
    ASSERT_FALSE(reading);
    EXPECT_TRUE(reading.error().invalid_input_message()) << review_error_display(reading.error());
    EXPECT_EQ(companion_hashes(store_path()), before);
  }
}

TEST_F(ReviewStoreTest, StoreOfAnotherProjectIsRefused) {
  create_store();
  auto store = review_open_store(store_path(), "/projects/other", counting_.checks());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().invalid_input_message(), "store belongs to another project");
}

TEST_F(ReviewStoreTest, SystemFailuresAreIo) {
  const std::string missing_dir = (dir_.path() / "missing" / "review.db").string();
  auto store = review_open_store(missing_dir, k_project, counting_.checks());
  ASSERT_FALSE(store);
  EXPECT_TRUE(std::holds_alternative<ReviewError::Io>(store.error().value));
  EXPECT_FALSE(fs::exists(missing_dir));

  create_store();
  zorbek::testing::FaultySys sys;
  sys.fail_nth(platform::SysCall::Stat, 1, EACCES);
  auto reading = review_open_for_reading(store_path(), k_project, counting_.checks(), sys);
  ASSERT_FALSE(reading);
  ASSERT_TRUE(std::holds_alternative<ReviewError::Io>(reading.error().value));
  EXPECT_TRUE(std::get<ReviewError::Io>(reading.error().value).error.is_os(EACCES));
}

TEST_F(ReviewStoreTest, PathWithANulIsRefusedBeforeAnythingIsCreated) {
  const std::string path = store_path() + std::string(1, '\0') + "x";
  auto store = review_open_store(path, k_project, counting_.checks());
  ASSERT_FALSE(store);
  EXPECT_TRUE(std::holds_alternative<ReviewError::Database>(store.error().value));
  EXPECT_FALSE(fs::exists(store_path()));
}

// Two recorders on a missing store: one creates it, the other waits for the
// creation to commit and opens the same store. The waiting side's clock
// never reaches its deadline, so the outcome does not depend on scheduling.
TEST_F(ReviewStoreTest, ConcurrentCreatorsShareOneStore) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    fs::remove(store_path());
    const util::RetryClock frozen{[] { return std::chrono::steady_clock::time_point{}; },
                                  [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); }};
    std::optional<ReviewResult<ReviewStore>> results[2];
    {
      std::jthread first([&] { results[0].emplace(review_open_store(store_path(), k_project, {}, frozen)); });
      std::jthread second([&] { results[1].emplace(review_open_store(store_path(), k_project, {}, frozen)); });
    }
    for (auto& result : results) {
      ASSERT_TRUE(result.has_value());
      EXPECT_TRUE(*result) << review_error_display(result->error());
    }
    EXPECT_EQ(query_int(store_path(), "SELECT count(*) FROM metadata"), 1);
  }
}

// A `record` stopped while it creates the store leaves an empty file, or one
// with the hot journal of its creation transaction. Neither holds an
// assessment: every later opening says so and says the file can go, leaves
// it as it is, and once it is gone the next `record` starts a new store.
TEST_F(ReviewStoreTest, StoreWhoseCreatorWasStoppedSaysItCanBeRemoved) {
  const std::string creation = std::string(review_table_statement(0)) + ";" + std::string(review_table_statement(1)) +
                               ";" + std::string(review_table_statement(2)) +
                               ";PRAGMA application_id=1514885718;PRAGMA user_version=1;"
                               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                               "INSERT INTO candidates SELECT 'c' || i, hex(randomblob(600)) FROM n";
  struct Case {
    std::string name;
    bool inside_transaction;  // killed inside the creation transaction
  };
  const Case cases[] = {{"stopped before its transaction", false}, {"killed inside its transaction", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* suffix : {"", "-journal"}) {
      fs::remove(store_path() + suffix);
    }
    make_sized_file(store_path(), 0);
    if (c.inside_transaction) {
      session::testing::leave_killed_writer(store_path(), creation);
      ASSERT_TRUE(session::testing::has_hot_journal(store_path()));
    }
    const std::vector<std::string> before = companion_hashes(store_path());
    SteppingClock clock;
    auto recording = review_open_store(store_path(), k_project, counting_.checks(), clock.clock());
    ASSERT_FALSE(recording);
    EXPECT_EQ(review_error_display(recording.error()),
              "invalid review input: review store holds no assessment: the command that created it stopped before "
              "it finished; remove the file (and its \"-journal\" file, if there is one) and record again");
    auto reading = review_open_for_reading(store_path(), k_project, counting_.checks());
    ASSERT_FALSE(reading);
    EXPECT_EQ(reading.error().invalid_input_message(), k_review_store_never_created);
    EXPECT_EQ(companion_hashes(store_path()), before);

    for (const char* suffix : {"", "-journal"}) {
      fs::remove(store_path() + suffix);
    }
    ReviewStore store = open_store();
    EXPECT_TRUE(review_append_event(store, sample_key("a"), 0, sample_draft("after removing it")));
  }
}

}  // namespace
}  // namespace zorbek::cli::review::testing
