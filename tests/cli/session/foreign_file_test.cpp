// Files that are not a session database of ours: another program's SQLite
// database, a damaged one, a stray file or our own review store. Each is
// refused before anything is written, and stays byte for byte as it was,
// with no file added beside it. And a database of ours that a writer killed
// inside its transaction left, which opens again as it was last committed.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cli/review/store.hpp"
#include "cli/session/schema.hpp"
#include "killed_writer.hpp"
#include "session_fixture.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::session::testing {

using sqlite::Connection;

namespace {

namespace fs = std::filesystem;

std::optional<std::string> bytes_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

Connection raw_open(const std::string& path) {
  auto connection = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(connection) << connection.error().message;
  return std::move(*connection);
}

void run_sql(Connection& connection, std::string_view batch) {
  auto done = connection.execute(batch);
  ASSERT_TRUE(done) << batch << ": " << done.error().message;
}

class ForeignFileTest : public SessionDbTest {
 protected:
  // Our own database at version 4 holding one claimed run and its result.
  void make_ours() {
    SessionStore store = open_store();
    const std::string run_id = "00000000-0000-4000-8000-000000000001";
    ASSERT_TRUE(session_claim_run(store, run_id, 5, fingerprint_of(1), core::EffectId{1}));
    ASSERT_TRUE(session_persist_result(store, sample_result(run_id, 1), core::EffectId{2}));
  }
  // Another program's database; with `keep_log`, in WAL mode with its last
  // commit still only in the write-ahead log (copied while it is open).
  void make_other_program(bool wal, bool keep_log) {
    const std::string source = (dir_.path() / "source.db").string();
    Connection other = raw_open(source);
    if (wal) {
      run_sql(other, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
    }
    run_sql(other, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES ('a')");
    if (keep_log) {
      run_sql(other, "INSERT INTO notes(body) VALUES ('b')");
      fs::copy_file(source, db_path());
      fs::copy_file(source + "-wal", db_path() + "-wal");
      return;
    }
    other.close();
    fs::copy_file(source, db_path());
  }
  // Another program's database at `path` as its writer, killed inside its
  // transaction, left it: with a hot journal beside it.
  void make_other_program_interrupted(const std::string& path) {
    {
      Connection other = raw_open(path);
      run_sql(other, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES ('a')");
    }
    leave_killed_writer(path,
                        "UPDATE notes SET body = 'b';"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                        "INSERT INTO notes(body) SELECT hex(randomblob(600)) FROM n");
    ASSERT_TRUE(has_hot_journal(path));
  }
  // The SHA-256 of the file and of each companion SQLite may make beside it
  // ("-wal", "-shm", "-journal"), or "absent".
  std::vector<std::string> companion_hashes() {
    std::vector<std::string> found;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      const auto bytes = bytes_of(db_path() + suffix);
      found.push_back(std::string("file") + suffix + ": " + (bytes ? util::sha256_hex(*bytes) : "absent"));
    }
    return found;
  }
  // What the looks at the file left in the temporary directory, which is
  // this test's own while it runs (TMPDIR names it).
  std::vector<std::string> private_copies_left() const {
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(private_tmp_.path())) {
      left.push_back(entry.path().filename().string());
    }
    return left;
  }

  PrivateTmpDir private_tmp_;
};

TEST_F(ForeignFileTest, RefusedBeforeAnythingIsWritten) {
  const std::string version_text = "SQLite file is not a zorbek session database: ";
  const std::string not_a_database = "failed to configure or migrate SQLite session: file is not a database";
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string error;  // "" when only the refusal matters, not its text
  };
  const std::vector<Case> cases = {
      {"another program's tables", [this] { make_other_program(false, false); },
       version_text + "unknown schema at version 0"},
      {"another program's tables in WAL mode", [this] { make_other_program(true, false); },
       version_text + "unknown schema at version 0"},
      {"another program's tables with a live write-ahead log", [this] { make_other_program(true, true); },
       version_text + "unknown schema at version 0"},
      {"another program's tables with the hot journal of its killed writer",
       [this] { make_other_program_interrupted(db_path()); }, version_text + "unknown schema at version 0"},
      // Played back as SQLite would play it, the journal would write another
      // database's pages into ours.
      {"our database with the hot journal of another",
       [this] {
         make_ours();
         const std::string other = (dir_.path() / "other.db").string();
         make_other_program_interrupted(other);
         fs::copy_file(other + "-journal", db_path() + "-journal");
         ASSERT_TRUE(has_hot_journal(db_path()));
       },
       ""},
      {"a one-byte file", [this] { dir_.write("runs.db", "x"); }, not_a_database},
      {"text that is not a database", [this] { dir_.write("runs.db", std::string(4096, 'z')); }, not_a_database},
      {"user_version 4 with other columns",
       [this] {
         Connection c = raw_open(db_path());
         run_sql(c, "CREATE TABLE runs (id INTEGER, note TEXT); PRAGMA user_version=4");
       },
       version_text + "unknown schema at version 4"},
      {"our tables dropped",
       [this] {
         make_ours();
         Connection c = raw_open(db_path());
         run_sql(c, "PRAGMA foreign_keys=OFF; DROP TABLE diagnostics; DROP TABLE results; DROP TABLE candidates");
       },
       version_text + "unknown schema at version 4"},
      {"an index of our own added",
       [this] {
         make_ours();
         Connection c = raw_open(db_path());
         run_sql(c, "CREATE INDEX extra ON candidates(path)");
       },
       version_text + "unknown schema at version 4"},
      {"a negative user_version",
       [this] {
         Connection c = raw_open(db_path());
         run_sql(c, "PRAGMA user_version=-1");
       },
       version_text + "unknown schema version -1"},
      {"a newer version",
       [this] {
         make_ours();
         Connection c = raw_open(db_path());
         run_sql(c, "PRAGMA user_version=5");
       },
       "SQLite schema version 5 is newer than this zorbek build"},
      {"a page overwritten",
       [this] {
         make_ours();
         Connection c = raw_open(db_path());
         run_sql(c, "PRAGMA journal_mode=DELETE");
         c.close();
         std::string bytes = *bytes_of(db_path());
         std::mt19937 random(7);
         const std::size_t page = 4096;
         ASSERT_GE(bytes.size(), 3 * page);
         for (std::size_t i = 2 * page; i < 3 * page; ++i) {
           bytes[i] = static_cast<char>(random());
         }
         dir_.write("runs.db", bytes);
       },
       ""},
      {"the page header overwritten",
       [this] {
         make_ours();
         Connection c = raw_open(db_path());
         run_sql(c, "PRAGMA journal_mode=DELETE");
         c.close();
         std::string bytes = *bytes_of(db_path());
         for (std::size_t i = 100; i < 300; ++i) {
           bytes[i] = static_cast<char>(i * 37);
         }
         dir_.write("runs.db", bytes);
       },
       ""},
      {"our review store",
       [this] {
         review::ReviewRecordChecks checks{
             [](const review::ReviewDraft&) -> review::ReviewResult<void> { return {}; },
             [](const review::ReviewKey&, std::string_view) -> review::ReviewResult<void> { return {}; }};
         auto store = review::review_open_store(db_path(), "/project", std::move(checks));
         ASSERT_TRUE(store) << review::review_error_display(store.error());
       },
       version_text + "unknown schema at version 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    c.make();
    if (HasFatalFailure()) {
      return;
    }
    const auto before = companion_hashes();
    ASSERT_TRUE(bytes_of(db_path()));
    auto opened = open_session_database(db_path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, SessionOpenError::Kind::Schema);
    if (!c.error.empty()) {
      EXPECT_EQ(opened.error().text, c.error);
    }
    EXPECT_EQ(companion_hashes(), before) << "the file, its log, index and journal as they were, none added";
    EXPECT_EQ(private_copies_left(), std::vector<std::string>{});
  }
}

// What may be written: a missing or empty file, and our own at any version.
TEST_F(ForeignFileTest, NewAndOwnFilesOpen) {
  dir_.write("runs.db", "");
  EXPECT_TRUE(session_check_file(db_path()));
  { SessionStore store = open_store(); }
  EXPECT_TRUE(session_check_file(db_path()));
  for (int version = 0; version <= 4; ++version) {
    SCOPED_TRACE(version);
    fs::remove(db_path());
    {
      Connection c = raw_open(db_path());
      for (int step = 1; step <= version; ++step) {
        run_sql(c, session_migration_step(step));
      }
    }
    EXPECT_TRUE(session_check_file(db_path()));
    SessionStore store = open_store();
  }
  fs::remove(db_path());
  EXPECT_TRUE(session_check_file(db_path()));
}

// A writer killed inside its transaction. In the write-ahead log, where our
// database always runs, it leaves uncommitted frames in the log; in a file
// still in rollback-journal mode (as an older build, or a switch to the log
// that was killed, leaves it) a hot journal, with part of the transaction
// already in the file: read as it is, the file is damaged. Either way the
// next open judges the database as it is once the transaction is undone,
// opens it and resumes the run as it was committed, and leaves no copy.
TEST_F(ForeignFileTest, RunLeftByAKilledWriterResumes) {
  const std::string run_id = "00000000-0000-4000-8000-000000000001";
  for (const bool rollback_journal : {false, true}) {
    SCOPED_TRACE(rollback_journal ? "rollback journal" : "write-ahead log");
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    make_ours();
    {
      // Enough committed rows for a tree of several levels, which the killed
      // writer reshapes.
      Connection c = raw_open(db_path());
      run_sql(c,
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
              "INSERT INTO diagnostics(run_id, mutant_id, level, code, message) SELECT '" +
                  run_id + "', '" + mutant_id_of(1) + "', 'warning', 'test.note', hex(randomblob(100)) FROM n");
      if (rollback_journal) {
        run_sql(c, "PRAGMA journal_mode=DELETE");
      }
    }
    leave_killed_writer(db_path(),
                        "UPDATE runs SET complete = 1, finished = 1;"
                        "DELETE FROM diagnostics WHERE id % 3 = 0;"
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                        "INSERT INTO diagnostics(run_id, mutant_id, level, code, message) SELECT '" +
                            run_id + "', '" + mutant_id_of(1) +
                            "', 'warning', 'test.note', hex(randomblob(600)) FROM n");
    if (rollback_journal) {
      ASSERT_TRUE(has_hot_journal(db_path()));
    } else {
      ASSERT_GT(fs::file_size(db_path() + "-wal"), 0U);
    }
    auto opened = open_session_database(db_path());
    ASSERT_TRUE(opened) << opened.error().text;
    auto found = session_find_resume_run(*opened, fingerprint_of(1), 5, core::EffectId{3});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->resumed_run_id, run_id);
    EXPECT_EQ(count(*opened, "SELECT count(*) FROM results"), 1);
    EXPECT_EQ(count(*opened, "SELECT count(*) FROM diagnostics"), 2001);
    EXPECT_EQ(column(*opened, "PRAGMA quick_check"), std::vector<std::string>{"ok"});
    EXPECT_FALSE(fs::exists(db_path() + "-journal"));
    EXPECT_EQ(private_copies_left(), std::vector<std::string>{});
  }
}

// A log or journal beside our database that was written for another one is
// never played in: before, another session's log copied beside a session
// replaced its runs with the other's, and every check still passed. The open
// is refused with a text naming the file and saying what to do, and the
// database and the file stay as they were.
TEST_F(ForeignFileTest, ALogWrittenForAnotherDatabaseIsRefusedByName) {
  const std::string other = (dir_.path() / "other.db").string();
  struct Case {
    std::string name;
    std::function<void()> make_log;  // writes db_path() + suffix
    std::string suffix = "-wal";
  };
  const std::vector<Case> cases = {
      {"another session's write-ahead log",
       [&] {
         auto store = open_session_database(other);
         ASSERT_TRUE(store) << store.error().text;
         const std::string run_id = "00000000-0000-4000-8000-000000000002";
         ASSERT_TRUE(session_claim_run(*store, run_id, 50, fingerprint_of(2), core::EffectId{1}));
         for (int n = 1; n <= 20; ++n) {
           ASSERT_TRUE(session_persist_result(*store, sample_result(run_id, n), core::EffectId{2}));
         }
         fs::copy_file(other + "-wal", db_path() + "-wal");
       }},
      {"another program's write-ahead log",
       [&] {
         Connection c = raw_open(other);
         run_sql(c, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0");
         run_sql(c, "CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT); INSERT INTO notes(body) VALUES ('a')");
         fs::copy_file(other + "-wal", db_path() + "-wal");
       }},
      // A session someone switched to the rollback journal, its writer killed
      // in a transaction that changed its first page.
      {"another session's hot journal",
       [&] {
         { ASSERT_TRUE(open_session_database(other)); }
         {
           Connection c = raw_open(other);
           run_sql(c, "PRAGMA journal_mode=DELETE");
         }
         leave_killed_writer(other,
                             "PRAGMA user_version=4;"
                             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
                             "INSERT INTO fingerprints(digest, schema_version) SELECT randomblob(32), i FROM n");
         ASSERT_TRUE(has_hot_journal(other));
         fs::copy_file(other + "-journal", db_path() + "-journal");
       },
       "-journal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    make_ours();
    c.make_log();
    if (HasFatalFailure()) {
      return;
    }
    const auto before = companion_hashes();
    auto opened = open_session_database(db_path());
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, SessionOpenError::Kind::Schema);
    EXPECT_EQ(opened.error().text,
              db_path() + c.suffix +
                  " was written for another database than this session: playing it in would replace the "
                  "session's content with another's; move that file away and run again, and the session opens with "
                  "what its own file holds");
    EXPECT_EQ(companion_hashes(), before);
    EXPECT_EQ(private_copies_left(), std::vector<std::string>{});
    fs::remove(db_path() + c.suffix);
    auto again = open_session_database(db_path());
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(count(*again, "SELECT count(*) FROM results"), 1) << "the session's own content";
  }
}

// A run of ours killed with SIGKILL leaves its whole log, every write of it
// committed there: many results, more than the log holds before it starts
// again from its beginning, or only the raise of the run's budget on its
// resume, a write that changes no page but the run's own (and so ties the
// log to its file only through the identity every write sets again). The
// next open plays that log back: the run resumes with everything it
// committed.
TEST_F(ForeignFileTest, TheLogOfAKilledRunOfOursIsPlayedBack) {
  const std::string run_id = "00000000-0000-4000-8000-000000000001";
  for (const int results : {400, 1}) {
    SCOPED_TRACE(results == 1 ? "only the budget raised" : "many results");
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    make_ours();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = open_session_database(db_path());
      if (!store) {
        ::_exit(1);
      }
      auto found = session_find_resume_run(*store, fingerprint_of(1), 5000, core::EffectId{3});
      if (!found || found->resumed_run_id != run_id) {
        ::_exit(2);
      }
      for (int n = 2; n <= results; ++n) {
        if (!session_persist_result(*store, sample_result(run_id, n), core::EffectId{4})) {
          ::_exit(3);
        }
      }
      ::kill(::getpid(), SIGKILL);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_GT(fs::file_size(db_path() + "-wal"), 0U);
    auto opened = open_session_database(db_path());
    ASSERT_TRUE(opened) << opened.error().text;
    EXPECT_EQ(column(*opened, "SELECT hex(max_mutants) FROM runs"), std::vector<std::string>{"0000000000001388"});
    auto found = session_find_resume_run(*opened, fingerprint_of(1), 5000, core::EffectId{5});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->resumed_run_id, run_id);
    EXPECT_EQ(count(*opened, "SELECT count(*) FROM results"), results);
    EXPECT_EQ(private_copies_left(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zorbek::cli::session::testing
