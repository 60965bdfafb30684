/*
 * Wraps SQLite's C interface in owning types that return failures as values, and makes databases
 * readable without creating files beside them. A Connection prepares Statements, which are bound,
 * stepped and read column by column; a Transaction keeps a pointer to its Connection, which must
 * therefore neither move nor end before it. Moving a handle empties its source, so each is
 * released once. CompanionFreeRead names either the original file or a copy in a private directory
 * that goes away with the object, and the copy is where journals are played back and bytes
 * overwritten.
 */
#include "cli/sqlite/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <system_error>
#include <tuple>
#include <utility>

#include "platform/fd/unique_fd.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::sqlite {

namespace {

// Pairs a result code with the best text available. It has to run before another call on the same
// connection, since that call may replace the message.
SqliteError error_from(sqlite3* db, int rc) {
  SqliteError error;
  error.extended_code = rc;
  // The connection's message belongs to its most recent failed call; without
  // a connection (or when it has moved on) the code's own text is all there is.
  if (db != nullptr && sqlite3_extended_errcode(db) == rc) {
    error.message = sqlite3_errmsg(db);
  } else {
    error.message = sqlite3_errstr(rc);
  }
  return error;
}

// Narrows a size to the int SQLite takes, or gives -1 when it does not fit: 2147483647 passes,
// 2147483648 does not. Callers must turn -1 into SQLITE_TOOBIG and not pass it on, because SQLite
// reads a negative text length as "up to the first NUL".
int length_of(std::size_t size) {
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return -1;
  }
  return static_cast<int>(size);
}

}  // namespace

// ---- Statement ------------------------------------------------------------

Statement::~Statement() {
  if (statement_ != nullptr) {
    sqlite3_finalize(statement_);
  }
}

Statement::Statement(Statement&& other) noexcept
    : statement_(std::exchange(other.statement_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-assignment would finalize the statement and then keep the dangling
  // pointer.
  if (this != &other) {
    if (statement_ != nullptr) {
      sqlite3_finalize(statement_);
    }
    statement_ = std::exchange(other.statement_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

SqlResult<void> Statement::check_bind(int rc) const {
  if (rc != SQLITE_OK) {
    return std::unexpected(error_from(db_, rc));
  }
  return {};
}

SqlResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(statement_, index, value));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the caller's buffer may go away
// before the statement is stepped. The same holds for blobs.
SqlResult<void> Statement::bind_text(int index, std::string_view value) {
  const int length = length_of(value.size());
  if (length < 0) {
    return std::unexpected(SqliteError{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  }
  // A non-null pointer even for empty text, so SQLite stores '' and not NULL.
  return check_bind(sqlite3_bind_text(statement_, index, value.empty() ? "" : value.data(), length, SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  const int length = length_of(value.size());
  if (length < 0) {
    return std::unexpected(SqliteError{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  }
  // An empty span may carry a null pointer, which sqlite3_bind_blob would store as NULL; a
  // zero-length zeroblob stores an empty blob instead.
  if (value.empty()) {
    return check_bind(sqlite3_bind_zeroblob(statement_, index, 0));
  }
  return check_bind(sqlite3_bind_blob(statement_, index, value.data(), length, SQLITE_TRANSIENT));
}

SqlResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(statement_, index)); }

// Row means the columns can be read until the next step or reset. A failure resets the statement
// here, so the caller can step it again without calling reset; its bindings stay.
SqlResult<StepResult> Statement::step() {
  const int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) {
    return StepResult::Row;
  }
  if (rc == SQLITE_DONE) {
    return StepResult::Done;
  }
  // The failure's message must be read before reset, which keeps the code but
  // may replace the message.
  SqliteError error = error_from(db_, rc);
  sqlite3_reset(statement_);
  return std::unexpected(std::move(error));
}

// Rows met on the way are dropped, so this suits statements run for their effect. The first
// failing step ends the loop with its error.
SqlResult<void> Statement::run_to_end() {
  for (;;) {
    auto stepped = step();
    if (!stepped) {
      return std::unexpected(std::move(stepped).error());
    }
    if (*stepped == StepResult::Done) {
      return {};
    }
  }
}

// Bindings survive a reset, so only values that change need binding again. The result is dropped
// because it repeats the failure of the last step, which step has already returned.
void Statement::reset() { sqlite3_reset(statement_); }

int Statement::column_count() const { return sqlite3_column_count(statement_); }

// Ask for the type before reading the value: column_text on a number, for example, converts it,
// and SQLite leaves the type undefined after a conversion.
ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

std::int64_t Statement::column_int64(int column) const { return sqlite3_column_int64(statement_, column); }

// The view points into SQLite's memory and ends with the next step, reset or finalize; copy it to
// keep it longer. SQL NULL gives nullopt, while empty text gives an empty view.
std::optional<std::string_view> Statement::column_text(int column) const {
  const unsigned char* text = sqlite3_column_text(statement_, column);
  if (text == nullptr) {
    return std::nullopt;
  }
  // Asked for after the text, since fetching the text may convert the value and so change its byte
  // count. Using the count also keeps NUL bytes inside the text.
  const int length = sqlite3_column_bytes(statement_, column);
  return std::string_view(reinterpret_cast<const char*>(text), static_cast<std::size_t>(length));
}

// NULL and an empty blob both come back as an empty span; column_type tells them apart. The bytes
// live no longer than those of column_text.
std::span<const std::uint8_t> Statement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(statement_, column);
  const int length = sqlite3_column_bytes(statement_, column);
  if (data == nullptr || length <= 0) {
    return {};
  }
  return {static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(length)};
}

// ---- Connection -----------------------------------------------------------

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a connection even when the open fails. The error is read from it first,
    // and it still has to be closed.
    SqliteError error = error_from(db, rc);
    if (db != nullptr) {
      sqlite3_close_v2(db);
    }
    return std::unexpected(std::move(error));
  }
  // Extended codes, so SQLITE_BUSY_SNAPSHOT and the like keep their detail;
  // the primary code stays available through `primary_code`.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::~Connection() { close(); }

Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Connection::close() {
  if (db_ != nullptr) {
    // With statements still unfinalized, sqlite3_close_v2 puts off the real close until the last
    // of them is finalized, so a Statement that outlives its Connection does not hold a freed
    // handle.
    sqlite3_close_v2(std::exchange(db_, nullptr));
  }
}

SqliteError Connection::error_of(int rc) const { return error_from(db_, rc); }

SqlResult<void> Connection::set_busy_timeout(int milliseconds) {
  const int rc = sqlite3_busy_timeout(db_, milliseconds);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(rc));
  }
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view text) {
  const int length = length_of(text.size());
  if (length < 0) {
    return std::unexpected(SqliteError{SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)});
  }
  sqlite3_stmt* statement = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db_, text.data(), length, &statement, &tail);
  if (rc != SQLITE_OK) {
    return std::unexpected(error_of(rc));
  }
  // Takes ownership before the checks below, so that their early returns finalize the statement.
  Statement prepared(statement, db_);
  // SQLite reports success with a null statement for text that is empty or holds only comments.
  if (statement == nullptr) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "statement text holds no SQL"});
  }
  // One statement per text: a second one would silently never run.
  const std::string_view rest = text.substr(static_cast<std::size_t>(tail - text.data()));
  // What follows the first statement may be only blanks and semicolons. "SELECT 1; " leaves " "
  // and passes; "SELECT 1; -- x" leaves a comment and is refused like a second statement.
  if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "statement text holds more than one statement"});
  }
  return prepared;
}

// Runs the statements in order and drops their rows. It stops at the first failure, and outside a
// transaction the statements before it stay in effect. The copy supplies the terminating NUL that
// sqlite3_exec needs.
SqlResult<void> Connection::execute(std::string_view batch) {
  const std::string text(batch);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    SqliteError error{rc, message != nullptr ? std::string(message) : std::string(sqlite3_errstr(rc))};
    sqlite3_free(message);
    return std::unexpected(std::move(error));
  }
  return {};
}

// Asks SQLite instead of keeping a flag, because some errors, such as a full disk, can make SQLite
// roll the transaction back by itself.
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

// ---- Transaction ----------------------------------------------------------

SqlResult<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
  // Immediate takes the write lock now, so a busy database fails here; Deferred takes no lock
  // until the first statement needs one, and can meet busy there.
  auto begun = connection.execute(kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED");
  if (!begun) {
    return std::unexpected(std::move(begun).error());
  }
  return Transaction(connection);
}

// Leaving a scope without a commit undoes the work. A destructor cannot return the error, so a
// caller who needs it calls rollback directly.
Transaction::~Transaction() { std::ignore = rollback(); }

Transaction::Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}

SqlResult<void> Transaction::commit() {
  if (connection_ == nullptr) {
    return std::unexpected(SqliteError{SQLITE_MISUSE, "transaction already ended"});
  }
  auto committed = connection_->execute("COMMIT");
  // A COMMIT that fails as busy leaves the transaction open. The pointer is then kept, so the
  // caller can commit again or the destructor can roll back. If SQLite has already ended the
  // transaction, there is nothing left to undo.
  if (committed || !connection_->in_transaction()) {
    connection_ = nullptr;
  }
  return committed;
}

SqlResult<void> Transaction::rollback() {
  // Cleared before the ROLLBACK runs, so a second call or the destructor does nothing, even after
  // a failure.
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr || !connection->in_transaction()) {
    return {};
  }
  return connection->execute("ROLLBACK");
}

// ---- CompanionFreeRead ----------------------------------------------------

std::string immutable_uri(std::string_view path) {
  std::string uri = "file:";
  for (const char c : path) {
    // These three would end the path or start an escape in a URI. "a?b" becomes
    // "file:a%3Fb?immutable=1": '?' is 0x3F, whose high half picks '3' and low half 'F'. The
    // result works only with a connection opened with SQLITE_OPEN_URI.
    if (c == '%' || c == '?' || c == '#') {
      constexpr std::string_view k_hex = "0123456789ABCDEF";
      uri += '%';
      uri += k_hex[static_cast<unsigned char>(c) >> 4];
      uri += k_hex[static_cast<unsigned char>(c) & 0xf];
    } else {
      uri += c;
    }
  }
  return uri + "?immutable=1";
}

// Compares the extended code, which the connection reports because open turns extended codes on;
// the primary code would be plain SQLITE_READONLY.
bool is_hot_journal_refusal(const SqliteError& error) { return error.extended_code == SQLITE_READONLY_ROLLBACK; }

namespace {

// A dangling link counts as existing, so copy_of tries to copy it and is refused by O_NOFOLLOW
// instead of passing it over.
bool file_exists_no_follow(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

// Whether the database header names write-ahead-log mode (its read and write
// versions, bytes 18 and 19, are 2). A file too short for a header is not.
bool header_names_wal(const std::string& file) {
  // O_NONBLOCK keeps the open from waiting for a writer should the path be a FIFO.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    return false;
  }
  std::array<unsigned char, 20> head{};
  ssize_t got = 0;
  do {
    got = ::pread(fd.get(), head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(head.size()) && (head[18] == 2 || head[19] == 2);
}

SqliteError copy_error(const std::string& what, int error_number) {
  return SqliteError{SQLITE_IOERR, "cannot copy " + what + " to read it: " + std::strerror(error_number)};
}

// Copies a regular file as it is when opened, and no more of it: a file that
// grows meanwhile, or is replaced by something else after it was looked at,
// cannot make the copy unbounded.
SqlResult<void> copy_whole_file(const std::string& from, const std::string& to) {
  platform::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!in.valid()) {
    return std::unexpected(copy_error(from, errno));
  }
  struct stat status {};
  if (::fstat(in.get(), &status) != 0) {
    return std::unexpected(copy_error(from, errno));
  }
  // Checked on the open descriptor, so the answer is about the very file being read, whatever the
  // path names by now.
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(SqliteError{SQLITE_IOERR, "cannot copy " + from + " to read it: it is not a regular file"});
  }
  // O_EXCL insists on a new file, and mode 0600 keeps the copied data readable by its owner only.
  platform::UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!out.valid()) {
    return std::unexpected(copy_error(from, errno));
  }
  std::array<char, 1 << 16> buffer;
  auto left = static_cast<std::uint64_t>(status.st_size);
  while (left > 0) {
    const ssize_t got =
        ::read(in.get(), buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size())));
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return std::unexpected(copy_error(from, errno));
    }
    // The file shrank after its size was taken; the copy ends where the file now does.
    if (got == 0) {
      return {};
    }
    left -= static_cast<std::uint64_t>(got);
    // A write may take less than it was given: of 65536 bytes read, a first write of 40000 leaves
    // 25536 to go out from offset 40000.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) {
        continue;
      }
      if (put < 0) {
        return std::unexpected(copy_error(from, errno));
      }
      done += put;
    }
  }
  return {};
}

void remove_copy_directory(const std::string& directory) {
  // An empty name marks a read in place, which has no directory to remove.
  if (!directory.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
  }
}

}  // namespace

SqlResult<CompanionFreeRead> CompanionFreeRead::prepare(const std::string& file) {
  const bool has_log = file_exists_no_follow(file + "-wal");
  const bool has_index = file_exists_no_follow(file + "-shm");
  // Reads in place when SQLite need not create anything: log and index both exist, or there is no
  // log and the header does not ask for one. A log without its index, or a write-ahead header
  // without a log, leads to a copy.
  if ((has_log && has_index) || (!has_log && !header_names_wal(file))) {
    return CompanionFreeRead(file, {});
  }
  return copy_of(file);
}

SqlResult<CompanionFreeRead> CompanionFreeRead::prepare_played_back(const std::string& file) {
  ZORBEK_TRY_ASSIGN(CompanionFreeRead copy, copy_of(file));
  // The copy has no lock held on it, so the first read of a connection that
  // may write finds the journal hot and plays it back.
  {
    ZORBEK_TRY_ASSIGN(Connection writer,
                      Connection::open(copy.path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW));
    ZORBEK_TRY(writer.execute("PRAGMA user_version"));
  }
  return copy;
}

namespace {

// Whether the journal beside a copy has anything to restore: SQLite plays a
// journal's pages back only when it begins with the journal's magic number
// and its first header counts at least one page.
bool journal_has_pages(const std::string& journal) {
  platform::UniqueFd fd(::open(journal.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) {
    return false;
  }
  constexpr std::array<unsigned char, 8> k_magic{0xd9, 0xd5, 0x05, 0xf9, 0x20, 0xa1, 0x63, 0xd7};
  std::array<unsigned char, 12> head{};
  ssize_t got = 0;
  do {
    got = ::pread(fd.get(), head.data(), head.size(), 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(head.size()) || !std::equal(k_magic.begin(), k_magic.end(), head.begin())) {
    return false;
  }
  // The page count is four bytes, so one nonzero byte among them is enough to make it nonzero.
  return head[8] != 0 || head[9] != 0 || head[10] != 0 || head[11] != 0;
}

SqlResult<void> overwrite_copy(const std::string& copy, const CompanionFreeRead::Overwrite& overwrite) {
  platform::UniqueFd fd(::open(copy.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  if (!fd.valid() || ::fstat(fd.get(), &status) != 0) {
    return std::unexpected(copy_error(copy, errno));
  }
  const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);
  // An overwrite that would pass the end is skipped, not an error, so the copy never grows: in 100
  // bytes, 4 bytes at offset 96 are written and at 97 are not.
  if (overwrite.offset + overwrite.bytes.size() > size) {
    return {};
  }
  const ssize_t put =
      ::pwrite(fd.get(), overwrite.bytes.data(), overwrite.bytes.size(), static_cast<off_t>(overwrite.offset));
  if (put != static_cast<ssize_t>(overwrite.bytes.size())) {
    return std::unexpected(copy_error(copy, put < 0 ? errno : EIO));
  }
  return {};
}

}  // namespace

SqlResult<std::pair<CompanionFreeRead, CompanionFreeRead::Played>> CompanionFreeRead::prepare_probe(
    const std::string& file, const Overwrite& overwrite) {
  ZORBEK_TRY_ASSIGN(CompanionFreeRead copy, copy_of(file));
  ZORBEK_TRY(overwrite_copy(copy.path_, overwrite));
  Played played;
  // Must be looked at before the writer opens, because playing the journal back also clears it
  // away.
  played.journal = journal_has_pages(copy.path_ + "-journal");
  {
    ZORBEK_TRY_ASSIGN(Connection writer,
                      Connection::open(copy.path_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW));
    // The first read plays a hot journal back and reads the log's committed
    // frames; the checkpoint answers how many there were.
    ZORBEK_TRY(writer.execute("PRAGMA user_version"));
    ZORBEK_TRY_ASSIGN(Statement checkpoint, writer.prepare("PRAGMA wal_checkpoint(PASSIVE)"));
    ZORBEK_TRY_ASSIGN(StepResult stepped, checkpoint.step());
    // Column 1 of the checkpoint's row is the number of frames in the log. It is -1 for a database
    // not in write-ahead mode, hence the test for more than zero.
    played.log = stepped == StepResult::Row && checkpoint.column_int64(1) > 0;
  }
  return std::pair<CompanionFreeRead, Played>(std::move(copy), played);
}

// The database and whichever of its log and journal exist, copied into a
// fresh private directory. The journal goes with it, so a hot one is found
// in the copy as it would be in the file.
SqlResult<CompanionFreeRead> CompanionFreeRead::copy_of(const std::string& file) {
  std::error_code error;
  const std::filesystem::path parent = std::filesystem::temp_directory_path(error);
  if (error) {
    return std::unexpected(copy_error(file, error.value()));
  }
  std::string directory = (parent / "zorbek-sqlite-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so the string itself holds the final name
  // afterwards. The directory is open to this user only.
  if (::mkdtemp(directory.data()) == nullptr) {
    return std::unexpected(copy_error(file, errno));
  }
  // Built before anything is copied, so that a failure below removes the directory through the
  // destructor.
  CompanionFreeRead copy(directory + "/copy.db", directory);
  ZORBEK_TRY(copy_whole_file(file, copy.path_));
  // The "-shm" index is left behind, since SQLite can rebuild it from the log.
  for (const char* suffix : {"-wal", "-journal"}) {
    if (file_exists_no_follow(file + suffix)) {
      ZORBEK_TRY(copy_whole_file(file + suffix, copy.path_ + suffix));
    }
  }
  return copy;
}

// The directory name is exchanged for an empty one because a moved-from string has no promised
// content; a name left in the source would make its destructor delete the copy still in use.
CompanionFreeRead::CompanionFreeRead(CompanionFreeRead&& other) noexcept
    : path_(std::move(other.path_)), copy_directory_(std::exchange(other.copy_directory_, {})) {}

CompanionFreeRead::~CompanionFreeRead() { remove_copy_directory(copy_directory_); }

}  // namespace zorbek::cli::sqlite
