/*
 * Checks how a session database is opened, configured and migrated: what a new file gets, how an
 * older one is brought to version 4, and which files are refused. Raw connections, which skip the
 * configuration, put a file into a chosen state, and the normal open then has to deal with it.
 * Further tests try the table constraints with direct inserts, and the retry of the switch to WAL
 * with a fake clock, so that its five seconds cost no real waiting.
 */
#include "cli/session/schema.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iterator>

#include "cli/session/store.hpp"
#include "session_fixture.hpp"

namespace zorbek::cli::session::testing {

using sqlite::Connection;
using sqlite::StepResult;

namespace {

class SchemaTest : public SessionDbTest {
 protected:
  // A connection on the test's file with nothing configured.
  Connection raw() {
    auto opened = Connection::open(db_path(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  // A file at `version`, built with the steps that lead there.
  void build_version(int version) {
    // Closed on return, so the file is free when the test opens it next.
    Connection db = raw();
    // The steps run from 1 without a gap because each builds on the schema left by the one before:
    // version 2 takes steps 1 and 2.
    for (int step = 1; step <= version; ++step) {
      ASSERT_TRUE(db.execute(session_migration_step(step)));
    }
  }

  std::string file_bytes() const {
    // Binary mode keeps the bytes untranslated, since the tests compare whole files before and
    // after a refused open.
    std::ifstream in(db_path(), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(SchemaTest, ANewFileGetsTheWholeSchema) {
  SessionStore store = open_store();
  EXPECT_EQ(session_read_user_version(store.connection), 4);
  // The pattern leaves out the names SQLite reserves for itself, such as those of its automatic
  // indexes.
  EXPECT_EQ(column(store, "SELECT type || ' ' || name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"table candidates", "table diagnostics", "index diagnostics_result",
                                      "table fingerprints", "table results", "table runs", "index runs_resume"}));
  EXPECT_EQ(column(store, "SELECT name FROM pragma_table_info('runs')"),
            (std::vector<std::string>{"id", "run_id", "fingerprint", "finished", "complete", "max_mutants"}));
  // The position of the last column matters because inserts in this file give the values for
  // results by position, without column names.
  EXPECT_EQ(column(store, "SELECT name FROM pragma_table_info('results')").back(), "termination_exit_code");
  // WAL mode is recorded in the file, but foreign_keys and synchronous belong to the connection,
  // so opening the store has to set those two each time.
  EXPECT_EQ(column(store, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  EXPECT_EQ(column(store, "PRAGMA foreign_keys"), std::vector<std::string>{"1"});
  EXPECT_EQ(column(store, "PRAGMA synchronous"), std::vector<std::string>{"1"});  // NORMAL
}

TEST_F(SchemaTest, AnOlderFileKeepsItsRowsThroughTheRemainingSteps) {
  build_version(2);
  {
    // The inner block closes this connection before the store opens the file. At version 2 results
    // takes nine values; the two termination columns are added by a later step.
    Connection db = raw();
    ASSERT_TRUE(
        db.execute("INSERT INTO fingerprints VALUES (zeroblob(32), 11);"
                   "INSERT INTO runs(run_id, fingerprint) VALUES ('r', zeroblob(32));"
                   "INSERT INTO candidates VALUES ('r', 'm', 1, 'p.py', 0, 1, 'a', 'b', 'op', 1, 0, NULL, 'h');"
                   "INSERT INTO results VALUES ('r', 'm', 'killed', 3, 4, 'hard', 't', 1, 2)"));
  }
  SessionStore store = open_store();
  EXPECT_EQ(session_read_user_version(store.connection), 4);
  // The values are joined without gaps: killed, 3, 4, t, 1 and 2 are the old row, and the two
  // dashes are the added columns, which must be NULL.
  EXPECT_EQ(column(store,
                   "SELECT status || elapsed_secs || elapsed_nanos || output_token || output_retained || "
                   "output_observed || ifnull(termination_kind, '-') || ifnull(termination_exit_code, '-') "
                   "FROM results"),
            std::vector<std::string>{"killed34t12--"});
  // A run stored without a budget keeps NULL and is not given an invented value.
  EXPECT_EQ(column(store, "SELECT ifnull(max_mutants, 'NULL') FROM runs"), std::vector<std::string>{"NULL"});
}

TEST_F(SchemaTest, AFileOfANewerBuildIsRefusedAndLeftByteForByte) {
  {
    Connection db = raw();
    // One above 4, the version a new file gets.
    ASSERT_TRUE(db.execute("CREATE TABLE future(x); PRAGMA user_version=5"));
  }
  // Read after the raw connection has closed, so what it wrote is in the file by now.
  const std::string before = file_bytes();
  auto opened = open_session_database(db_path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), (SessionOpenError{SessionOpenError::Kind::Schema,
                                              "SQLite schema version 5 is newer than this zorbek build"}));
  // A switch to WAL would itself change the file's header, so equal bytes also show that the
  // version is checked before the switch.
  EXPECT_EQ(file_bytes(), before);
  EXPECT_FALSE(std::filesystem::exists(db_path() + "-wal"));
}

TEST_F(SchemaTest, AVersionNoMigrationStartsFromIsRefusedBeforeAnyStep) {
  // A negative version names no schema of ours: no step runs on it (step 2
  // would find no diagnostics), and the file is left as it is.
  {
    Connection db = raw();
    ASSERT_TRUE(db.execute("PRAGMA user_version=-1"));
  }
  const std::string before = file_bytes();
  auto opened = open_session_database(db_path());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind, SessionOpenError::Kind::Schema);
  EXPECT_EQ(opened.error().text, "SQLite file is not a zorbek session database: unknown schema version -1");
  EXPECT_EQ(file_bytes(), before);
  // A raw connection is needed to look inside, because the normal open refuses this file.
  Connection db = raw();
  EXPECT_EQ(session_read_user_version(db), -1);
}

TEST_F(SchemaTest, TornAndEmptyFilesGiveAClearAnswer) {
  struct Case {
    std::string name, bytes;
    std::optional<std::string> error;
  };
  // The torn header has the 16 bytes that start an SQLite file, with the explicit length keeping
  // their final zero byte, and then 40 bytes of filler. That makes 56, fewer than the 100 bytes of
  // a full header.
  const Case cases[] = {
      {"a zero-length file is an empty database", "", std::nullopt},
      {"a torn header", std::string("SQLite format 3\0", 16) + std::string(40, '\x7f'),
       "failed to configure or migrate SQLite session: file is not a database"},
      {"text that is no database", std::string(4096, 'x'),
       "failed to configure or migrate SQLite session: file is not a database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole directory goes, because a log or lock left by the case before could change how the
    // new bytes are read.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    dir_.write("runs.db", c.bytes);
    auto opened = open_session_database(db_path());
    if (c.error) {
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text, *c.error);
    } else {
      ASSERT_TRUE(opened) << opened.error().text;
      // The zero-length file goes through the same migration as a new one and ends at version 4.
      EXPECT_EQ(session_read_user_version(opened->connection), 4);
    }
  }
}

TEST_F(SchemaTest, TheResultAndBudgetChecksRefuseWhatThisProgramNeverWrites) {
  SessionStore store = open_store();
  // The inserted results name a run and a mutant that do not exist. With foreign keys off, that is
  // no reason to refuse them, and the table's own checks decide.
  ASSERT_TRUE(store.connection.execute("PRAGMA foreign_keys=OFF"));
  struct Case {
    std::string name, values;
    bool accepted;
  };
  // The exit codes test the range of a signed 32-bit integer: -2147483648 is its lowest value and
  // accepted, 2147483648 is one past its highest and refused.
  const Case results[] = {
      {"no termination", "NULL, NULL", true},
      {"an exit with its code", "'exit', -2147483648", true},
      {"an exit without a code", "'exit', NULL", false},
      {"an exit code that is no number", "'exit', 'one'", false},
      {"an exit code out of range", "'exit', 2147483648", false},
      {"a timeout with a code", "'timeout', 1", false},
      {"a cancelled process", "'cancelled', NULL", true},
      {"an unknown kind", "'crashed', NULL", false},
  };
  int n = 0;
  for (const Case& c : results) {
    SCOPED_TRACE(c.name);
    // A new mutant ID for each row rules out a refusal because of a duplicate key.
    auto inserted = store.connection.execute(fmt::format(
        "INSERT INTO results VALUES ('r', 'm{}', 'killed', 0, 0, 'hard', NULL, NULL, NULL, {})", ++n, c.values));
    EXPECT_EQ(inserted.has_value(), c.accepted);
  }
  ASSERT_TRUE(store.connection.execute("INSERT INTO fingerprints VALUES (zeroblob(32), 11)"));
  // A budget is a blob of exactly eight bytes that are not all zero, or NULL for none. The integer
  // 5 and the one-byte blob fail on form, the eight zero bytes on value.
  const Case budgets[] = {
      {"a budget of one", "x'0000000000000001'", true},
      {"no budget", "NULL", true},
      {"eight zero bytes", "zeroblob(8)", false},
      {"an integer", "5", false},
      {"a shorter blob", "x'01'", false},
  };
  for (const Case& c : budgets) {
    SCOPED_TRACE(c.name);
    // The counter runs on from the eight cases above, so these run IDs are r9 to r13.
    auto inserted = store.connection.execute(fmt::format(
        "INSERT INTO runs(run_id, fingerprint, max_mutants) VALUES ('r{}', zeroblob(32), {})", ++n, c.values));
    EXPECT_EQ(inserted.has_value(), c.accepted);
  }
}

TEST_F(SchemaTest, TheLogSwitchIsRetriedForFiveSecondsOfTheClock) {
  // A reader of a shared cache makes the switch fail at once with
  // SQLITE_LOCKED, with no wait inside SQLite, so the fake clock alone
  // decides how long the switch is retried.
  struct Case {
    std::string name;
    std::optional<std::size_t> release_after;  // sleeps until the reader goes
  };
  const Case cases[] = {{"the reader stays", std::nullopt}, {"the reader goes after three pauses", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    // Both connections need the shared cache flag, since the immediate SQLITE_LOCKED arises only
    // between connections that share a cache.
    constexpr int k_shared = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_SHAREDCACHE;
    auto reader = Connection::open(db_path(), k_shared);
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->execute("CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
    auto reading = reader->prepare("SELECT x FROM t");
    ASSERT_TRUE(reading);
    // A statement that has returned a row and is neither reset nor finished keeps its read lock,
    // and that is what blocks the switch.
    ASSERT_EQ(reading->step(), StepResult::Row);
    auto opened = Connection::open(db_path(), k_shared);
    ASSERT_TRUE(opened);

    // The time moves only when the code under test pauses, so it is the sum of the pauses.
    std::chrono::steady_clock::time_point now{};
    std::vector<std::chrono::nanoseconds> pauses;
    const util::RetryClock clock{[&] { return now; },
                                 [&](std::chrono::nanoseconds pause) {
                                   pauses.push_back(pause);
                                   now += pause;
                                   // Resetting the statement during the third pause frees the
                                   // table, so the next try can succeed.
                                   if (c.release_after && pauses.size() == *c.release_after) {
                                     reading->reset();
                                   }
                                 }};
    auto migrated = session_migrate_schema(*opened, clock);
    if (c.release_after) {
      ASSERT_TRUE(migrated) << session_schema_error_text(migrated.error());
      // No pause may follow the try that succeeds, so the count is exactly three.
      EXPECT_EQ(pauses.size(), *c.release_after);
      EXPECT_EQ(session_read_user_version(*opened), 4);
      continue;
    }
    ASSERT_FALSE(migrated);
    // Gives null if the error is of another kind, such as a refused journal mode, so the check
    // after it also tests the kind.
    const auto* failure = std::get_if<SessionSchemaError::Sqlite>(&migrated.error().value);
    ASSERT_NE(failure, nullptr);
    // The primary code is compared because SQLite may report an extended code for a conflict in a
    // shared cache.
    EXPECT_EQ(failure->error.primary_code(), SQLITE_LOCKED);
    // Together with the two checks below this fixes each pause: 1000 pauses of at most 5 ms add up
    // to 5 s only if each one is exactly 5 ms.
    EXPECT_EQ(now - std::chrono::steady_clock::time_point{}, std::chrono::seconds(5));
    EXPECT_EQ(pauses.size(), 1000U);
    for (const auto pause : pauses) {
      EXPECT_LE(pause, std::chrono::milliseconds(5));
    }
  }
}

TEST_F(SchemaTest, TheErrorTextsNameWhatWentWrong) {
  struct Case {
    SessionSchemaError error;
    std::string text;
  };
  const Case cases[] = {
      {{SessionSchemaError::Sqlite{{SQLITE_BUSY, "database is locked"}}},
       "failed to configure or migrate SQLite session: database is locked"},
      {{SessionSchemaError::NewerSchema{7}}, "SQLite schema version 7 is newer than this zorbek build"},
      {{SessionSchemaError::JournalModeRefused{"delete"}},
       "SQLite refused WAL journal mode and remained in delete mode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(session_schema_error_text(c.error), c.text);
  }
}

}  // namespace
}  // namespace zorbek::cli::session::testing
