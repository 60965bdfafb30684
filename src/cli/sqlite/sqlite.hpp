#pragma once
// A small RAII layer over SQLite's C API: one connection, its prepared
// statements and its transactions. It knows nothing of what is stored; the
// session database and the review store build their rules on top of it.
//
// Every SQL text handed to it is a fixed text of the caller; values reach
// SQLite only through bound parameters. A connection and its statements are
// used by one thread at a time (connections are opened without SQLite's own
// mutex when the caller asks for SQLITE_OPEN_NOMUTEX).

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace zorbek::cli::sqlite {

// One failed SQLite call: its extended result code and SQLite's message,
// which is the failure's text as people read it.
struct SqliteError {
  int extended_code = SQLITE_ERROR;
  std::string message;

  // The primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT, ...).
  [[nodiscard]] int primary_code() const { return extended_code & 0xff; }
  bool operator==(const SqliteError&) const = default;
};

template <class T>
using SqlResult = std::expected<T, SqliteError>;

// What one step of a statement produced.
enum class StepResult : std::uint8_t { Row, Done };

// The storage class of a column value in the current row.
enum class ColumnType : std::uint8_t { Integer, Real, Text, Blob, Null };

class Connection;

// A prepared statement. Move-only; finalized when it goes away. A statement
// must be gone before its connection closes; the connection's close is
// nevertheless safe if one is left (it then waits for the last finalize).
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Parameters are numbered from 1 (?1, ?2, ...). Text and blobs are copied.
  [[nodiscard]] SqlResult<void> bind_int64(int index, std::int64_t value);
  [[nodiscard]] SqlResult<void> bind_text(int index, std::string_view value);
  [[nodiscard]] SqlResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  [[nodiscard]] SqlResult<void> bind_null(int index);

  // Runs the statement to its next row, or to its end.
  [[nodiscard]] SqlResult<StepResult> step();
  // Steps until the statement is done; a row is an error for the caller to
  // judge, so this is for statements that produce none.
  [[nodiscard]] SqlResult<void> run_to_end();
  // Makes the statement ready to run again; bindings are kept.
  void reset();

  // Column values of the current row, columns numbered from 0. Text and blob
  // views are valid until the next step, reset or finalize.
  [[nodiscard]] int column_count() const;
  [[nodiscard]] ColumnType column_type(int column) const;
  [[nodiscard]] std::int64_t column_int64(int column) const;
  // nullopt for NULL.
  [[nodiscard]] std::optional<std::string_view> column_text(int column) const;
  [[nodiscard]] std::span<const std::uint8_t> column_blob(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3_stmt* statement, sqlite3* db) : statement_(statement), db_(db) {}
  [[nodiscard]] SqlResult<void> check_bind(int rc) const;

  sqlite3_stmt* statement_ = nullptr;
  sqlite3* db_ = nullptr;
};

// One open database connection. Move-only; closed with sqlite3_close_v2 when
// it goes away, so a statement still alive then cannot make the close fail.
class Connection {
 public:
  // Opens `path` with the given SQLITE_OPEN_* flags (SQLITE_OPEN_NOFOLLOW,
  // SQLITE_OPEN_URI, SQLITE_OPEN_NOMUTEX ... as the caller needs). On failure
  // nothing stays open.
  [[nodiscard]] static SqlResult<Connection> open(const std::string& path, int flags);

  Connection() = default;
  ~Connection();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  [[nodiscard]] bool is_open() const { return db_ != nullptr; }
  [[nodiscard]] sqlite3* raw() const { return db_; }

  [[nodiscard]] SqlResult<void> set_busy_timeout(int milliseconds);
  // Prepares exactly one statement from a fixed text.
  [[nodiscard]] SqlResult<Statement> prepare(std::string_view text);
  // Executes a batch of statements that take no parameters.
  [[nodiscard]] SqlResult<void> execute(std::string_view batch);
  // True while the connection is inside an explicit transaction.
  [[nodiscard]] bool in_transaction() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  [[nodiscard]] std::int64_t changes() const;

  // The failure of the call that returned `rc`, with the connection's message.
  [[nodiscard]] SqliteError error_of(int rc) const;

  // Closes now (every statement must already be finalized). The connection is
  // closed afterwards even when SQLite reports a failure.
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

enum class TransactionKind : std::uint8_t { Immediate, Deferred };

// An explicit transaction: "BEGIN IMMEDIATE" or "BEGIN DEFERRED" at the
// start, "COMMIT" or "ROLLBACK" at the end. What a failed end means is the
// caller's rule; this type only offers the two ends. Left without either (an
// exception passing through), it rolls back if the connection is still in a
// transaction and ignores that rollback's outcome, since a destructor cannot
// report one.
class Transaction {
 public:
  [[nodiscard]] static SqlResult<Transaction> begin(Connection& connection, TransactionKind kind);

  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Ends the transaction with COMMIT. After a failed COMMIT the connection
  // may still be inside the transaction; `rollback` then ends it.
  [[nodiscard]] SqlResult<void> commit();
  // Executes ROLLBACK if the connection is still inside a transaction and
  // returns that statement's outcome; a no-op success otherwise.
  [[nodiscard]] SqlResult<void> rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;  // null once ended
};

// A URI that opens `path` (absolute) read-only as a file nobody changes:
// SQLite then reads the file alone, looks at no journal or log beside it and
// makes none. Opened with SQLITE_OPEN_URI.
[[nodiscard]] std::string immutable_uri(std::string_view path);

// Whether a read-only connection refused to read because a writer killed
// inside its transaction left a hot journal beside the file: the pages it
// replaced, which only a connection that may write can play back.
[[nodiscard]] bool is_hot_journal_refusal(const SqliteError& error);

// Where a read-only connection to a database file can be opened without
// SQLite creating a file beside it. A database in write-ahead-log mode is read
// through its log and a shared-memory index of it, and SQLite creates both
// beside the database when they are not there (the log when it was closed
// cleanly, the index when no connection has it open), and leaves them behind.
// Such a database is read from a private copy of it, its log and its journal
// instead, made in a fresh directory under the system's temporary directory
// and removed when this goes away; anything else is read where it is. Any
// connection opened on `path()` must be closed before this goes away.
class CompanionFreeRead {
 public:
  [[nodiscard]] static SqlResult<CompanionFreeRead> prepare(const std::string& file);
  // The database as it is once a killed writer's transaction is undone, for a
  // file whose reading was an `is_hot_journal_refusal`: a private copy of it,
  // its journal and its log, into which a connection that may write has
  // played the journal back. The file and its journal stay as they are, so a
  // journal is never played into a file before the result has been judged;
  // that is the caller's to do from the copy. A copy SQLite cannot read is
  // its failure.
  [[nodiscard]] static SqlResult<CompanionFreeRead> prepare_played_back(const std::string& file);
  // Bytes of the database file replaced in a probe's copy before anything is
  // played into it, so that what the journal or the log puts back shows.
  struct Overwrite {
    std::uint64_t offset = 0;
    std::string bytes;
  };
  // What a probe's playback put into its copy.
  struct Played {
    bool journal = false;  // a hot journal with at least one page to restore
    bool log = false;      // a write-ahead log with at least one committed frame
  };
  // A private copy of the file, its journal and its log, with `overwrite`
  // written into the copy's file (where the file reaches that far), then
  // played back and checkpointed by a connection that may write, and what
  // that playback put into it. The file and its side files stay as they are.
  [[nodiscard]] static SqlResult<std::pair<CompanionFreeRead, Played>> prepare_probe(const std::string& file,
                                                                                     const Overwrite& overwrite);
  CompanionFreeRead(CompanionFreeRead&& other) noexcept;
  CompanionFreeRead& operator=(CompanionFreeRead&&) = delete;
  CompanionFreeRead(const CompanionFreeRead&) = delete;
  CompanionFreeRead& operator=(const CompanionFreeRead&) = delete;
  ~CompanionFreeRead();
  // The file to open read-only: the database itself or its copy.
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] bool is_copy() const { return !copy_directory_.empty(); }

 private:
  [[nodiscard]] static SqlResult<CompanionFreeRead> copy_of(const std::string& file);
  CompanionFreeRead(std::string path, std::string copy_directory)
      : path_(std::move(path)), copy_directory_(std::move(copy_directory)) {}
  std::string path_;
  std::string copy_directory_;
};

}  // namespace zorbek::cli::sqlite
