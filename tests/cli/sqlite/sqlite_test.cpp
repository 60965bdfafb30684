/*
 * Runs the SQLite wrapper against a real database file in a temporary directory. The tests open
 * connections on one shared path, prepare and step statements through them, and group writes with
 * a transaction object. Failures come back as values that carry SQLite's result codes and message
 * text, so the tests compare those instead of catching exceptions. Several tests depend on
 * lifetimes: a transaction left open when its scope ends, and a statement that is still alive when
 * its connection closes.
 */
#include "cli/sqlite/sqlite.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorbek::cli::sqlite {
namespace {

// NOMUTEX drops SQLite's per-connection mutex, so a connection opened with these flags must not be
// used by two threads at once. The tests stay on one thread.
constexpr int k_create_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;

class SqliteTest : public ::testing::Test {
 protected:
  // Connections opened from this path within one test reach the same file, which is what lets one
  // see the locks and rows of another.
  std::string db_path() const { return (dir_.path() / "t.db").string(); }

  // Uses EXPECT because gtest's ASSERT macros return void and cannot stand in a function that
  // returns a value. The connection is moved out to the caller, who owns it from then on.
  Connection open_db() {
    auto opened = Connection::open(db_path(), k_create_flags);
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().message);
    return std::move(*opened);
  }

  // Needs a table named t. An aggregate without GROUP BY yields one row even for an empty table,
  // so a Row step is expected and an empty table reads as 0.
  std::int64_t count_rows(Connection& db) {
    auto statement = db.prepare("SELECT count(*) FROM t");
    EXPECT_TRUE(statement.has_value());
    EXPECT_EQ(statement->step(), StepResult::Row);
    return statement->column_int64(0);
  }

  // gtest builds a new fixture object for each test, so no database file carries over between
  // tests. Connections are locals of the test bodies and are gone before this member is destroyed.
  zorbek::testing::TempDir dir_;
};

TEST_F(SqliteTest, BoundValuesComeBackWithTheirStorageClasses) {
  Connection db = open_db();
  // Columns declared without a type convert nothing on insert, so the storage classes read back
  // are the ones that were bound.
  ASSERT_TRUE(db.execute("CREATE TABLE t(a, b, c, d, e)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert);
  const std::array<std::uint8_t, 3> bytes{0x00, 0xff, 0x10};
  // Parameters count from 1 and result columns from 0, so the value bound at 1 is read back from
  // column 0.
  ASSERT_TRUE(insert->bind_int64(1, std::numeric_limits<std::int64_t>::min()));
  // The explicit length 3 keeps the zero byte inside the text. A length found by scanning for a
  // terminator would stop at 1.
  ASSERT_TRUE(insert->bind_text(2, std::string_view("a\0b", 3)));
  ASSERT_TRUE(insert->bind_blob(3, bytes));
  ASSERT_TRUE(insert->bind_null(4));
  ASSERT_TRUE(insert->bind_text(5, ""));
  ASSERT_EQ(insert->step(), StepResult::Done);
  EXPECT_EQ(db.changes(), 1);

  auto select = db.prepare("SELECT a, b, c, d, e FROM t");
  ASSERT_TRUE(select);
  ASSERT_EQ(select->step(), StepResult::Row);
  EXPECT_EQ(select->column_count(), 5);
  EXPECT_EQ(select->column_type(0), ColumnType::Integer);
  EXPECT_EQ(select->column_int64(0), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(select->column_type(1), ColumnType::Text);
  EXPECT_EQ(select->column_text(1), std::string_view("a\0b", 3));
  EXPECT_EQ(select->column_type(2), ColumnType::Blob);
  const auto blob = select->column_blob(2);
  EXPECT_EQ(std::vector<std::uint8_t>(blob.begin(), blob.end()), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  EXPECT_EQ(select->column_type(3), ColumnType::Null);
  // NULL reads as no value at all, which keeps it apart from the empty string expected in the last
  // column.
  EXPECT_EQ(select->column_text(3), std::nullopt);
  // Empty text is text, not NULL.
  EXPECT_EQ(select->column_type(4), ColumnType::Text);
  EXPECT_EQ(select->column_text(4), "");
  EXPECT_EQ(select->step(), StepResult::Done);
}

TEST_F(SqliteTest, AResetStatementRunsAgainWithItsBindings) {
  Connection db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t(a)"));
  auto insert = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert);
  ASSERT_TRUE(insert->bind_int64(1, 7));
  ASSERT_TRUE(insert->run_to_end());
  // A reset rewinds the statement but leaves its parameters bound, so the second run needs no new
  // bind and adds a second row.
  insert->reset();
  ASSERT_TRUE(insert->run_to_end());
  EXPECT_EQ(count_rows(db), 2);
}

TEST_F(SqliteTest, FailuresCarryTheResultCodeAndSqlitesMessage) {
  Connection db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t(a INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));

  auto insert = db.prepare("INSERT INTO t VALUES (1)");
  ASSERT_TRUE(insert);
  auto stepped = insert->step();
  ASSERT_FALSE(stepped);
  // The primary code is the low byte of the extended one: SQLITE_CONSTRAINT_PRIMARYKEY is 1555,
  // and 1555 & 0xff gives 19, SQLITE_CONSTRAINT.
  EXPECT_EQ(stepped.error().primary_code(), SQLITE_CONSTRAINT);
  EXPECT_EQ(stepped.error().extended_code, SQLITE_CONSTRAINT_PRIMARYKEY);
  EXPECT_EQ(stepped.error().message, "UNIQUE constraint failed: t.a");

  // Table names are resolved while the text is compiled, so the error comes from prepare and no
  // step is needed to see it.
  auto missing = db.prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no such table: nowhere");

  // The first insert is valid and the second repeats key 1, so a failure late in a batch must
  // still reach the caller with its own code and message.
  auto batch = db.execute("INSERT INTO t VALUES (2); INSERT INTO t VALUES (1)");
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().primary_code(), SQLITE_CONSTRAINT);
  EXPECT_EQ(batch.error().message, "UNIQUE constraint failed: t.a");
}

TEST_F(SqliteTest, APreparedTextHoldsExactlyOneStatement) {
  Connection db = open_db();
  struct Case {
    std::string_view name, text;
    bool accepted;
  };
  // SQLite itself compiles blank text without an error and yields no statement, so refusing the
  // last case is a rule of the wrapper. White space after the semicolon does not count as a second
  // statement.
  const Case cases[] = {
      {"one statement", "SELECT 1", true},
      {"trailing semicolon and space", "SELECT 1;\n  ", true},
      {"two statements", "SELECT 1; SELECT 2", false},
      {"nothing", "  ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = db.prepare(c.text);
    EXPECT_EQ(prepared.has_value(), c.accepted);
    // Checks both sides so that error() is not read from a result that holds a statement when the
    // expectation above has already failed.
    if (!c.accepted && !prepared) {
      EXPECT_EQ(prepared.error().primary_code(), SQLITE_MISUSE);
    }
  }
}

TEST_F(SqliteTest, OpeningHonoursTheCallersFlags) {
  // Without SQLITE_OPEN_CREATE a missing file is not made.
  auto missing = Connection::open(db_path(), SQLITE_OPEN_READWRITE);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().primary_code(), SQLITE_CANTOPEN);
  EXPECT_FALSE(std::filesystem::exists(db_path()));

  { Connection created = open_db(); }
  // A link is refused when the caller asks for no-follow.
  const auto link = dir_.path() / "link.db";
  std::filesystem::create_symlink(db_path(), link);
  auto through_link = Connection::open(link.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().primary_code(), SQLITE_CANTOPEN);
  // The same link opens without the flag, which shows that the refusal above came from no-follow
  // and not from a broken link.
  EXPECT_TRUE(Connection::open(link.string(), SQLITE_OPEN_READWRITE).has_value());

  // Read-only connections refuse writes.
  auto reader = Connection::open(db_path(), SQLITE_OPEN_READONLY);
  ASSERT_TRUE(reader);
  auto write = reader->execute("CREATE TABLE t(a)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().primary_code(), SQLITE_READONLY);
}

TEST_F(SqliteTest, ATransactionKeepsOrDropsItsWork) {
  struct Case {
    std::string_view name;
    bool commit;
    std::int64_t rows_after;
  };
  const Case cases[] = {{"committed", true, 1}, {"rolled back", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Connection db = open_db();
    // Both cases use the same file, so the table may already exist and the row committed by the
    // first case has to be deleted before the second one counts.
    ASSERT_TRUE(db.execute("CREATE TABLE IF NOT EXISTS t(a); DELETE FROM t"));
    auto tx = Transaction::begin(db, TransactionKind::Immediate);
    ASSERT_TRUE(tx);
    EXPECT_TRUE(db.in_transaction());
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
    if (c.commit) {
      ASSERT_TRUE(tx->commit());
    } else {
      ASSERT_TRUE(tx->rollback());
    }
    EXPECT_FALSE(db.in_transaction());
    EXPECT_EQ(count_rows(db), c.rows_after);
    // Ending twice is harmless for rollback and refused for commit.
    EXPECT_TRUE(tx->rollback());
    EXPECT_FALSE(tx->commit());
  }
}

TEST_F(SqliteTest, ATransactionLeftWithoutAnEndRollsBack) {
  Connection db = open_db();
  ASSERT_TRUE(db.execute("CREATE TABLE t(a)"));
  {
    // Neither commit nor rollback is called. Leaving the block destroys the transaction, and that
    // must undo the insert and take the connection out of the transaction.
    auto tx = Transaction::begin(db, TransactionKind::Deferred);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.execute("INSERT INTO t VALUES (1)"));
  }
  EXPECT_FALSE(db.in_transaction());
  EXPECT_EQ(count_rows(db), 0);
}

TEST_F(SqliteTest, AnImmediateTransactionTakesTheWriteLockAtOnce) {
  Connection first = open_db();
  Connection second = open_db();
  // In WAL mode readers do not block on a writer, so the deferred begin and the immediate one can
  // be told apart while the first connection holds the write lock.
  ASSERT_TRUE(first.execute("PRAGMA journal_mode=WAL; CREATE TABLE t(a)"));
  // With no waiting time a held lock is reported at once as SQLITE_BUSY.
  ASSERT_TRUE(second.set_busy_timeout(0));
  auto held = Transaction::begin(first, TransactionKind::Immediate);
  ASSERT_TRUE(held);

  // A deferred transaction only reads so far, so it begins; an immediate one
  // needs the write lock and is told the database is busy.
  auto deferred = Transaction::begin(second, TransactionKind::Deferred);
  ASSERT_TRUE(deferred);
  ASSERT_TRUE(deferred->rollback());
  auto immediate = Transaction::begin(second, TransactionKind::Immediate);
  ASSERT_FALSE(immediate);
  EXPECT_EQ(immediate.error().primary_code(), SQLITE_BUSY);
  EXPECT_FALSE(second.in_transaction());
}

TEST_F(SqliteTest, AStatementLeftAliveDoesNotKeepTheCloseFromHappening) {
  // Held by pointer so that the connection can be closed first and destroyed later, at a chosen
  // point.
  auto db = std::make_unique<Connection>(open_db());
  ASSERT_TRUE(db->execute("CREATE TABLE t(a); INSERT INTO t VALUES (1), (2)"));
  auto select = db->prepare("SELECT a FROM t");
  ASSERT_TRUE(select);
  // Stopping after the first of two rows leaves the select in the middle of its read when the
  // connection closes.
  ASSERT_EQ(select->step(), StepResult::Row);
  db->close();
  EXPECT_FALSE(db->is_open());
  // The statement still finalizes cleanly afterwards (the close waited for it).
  select = Statement{};
  // Destroys a connection that was already closed explicitly, so its destructor must cope with
  // that state.
  db.reset();
  // And the file is not left locked: a new connection writes.
  Connection again = open_db();
  EXPECT_TRUE(again.execute("INSERT INTO t VALUES (3)"));
}

}  // namespace
}  // namespace zorbek::cli::sqlite
