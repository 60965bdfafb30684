#include "cli/review/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "cli/review/identity.hpp"
#include "cli/review/schema.hpp"
#include "cli/session/schema.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/unique_fd.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::review {

namespace {

using sqlite::Connection;
using sqlite::SqliteError;

constexpr int k_write_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
constexpr int k_read_flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
constexpr std::string_view k_not_a_store_file = "review store must be a regular file of at most 16 MiB";

// SQLite's no-follow flag refuses a link anywhere in the name it is given,
// and only its final component may not be one: the store's folder is named
// by its canonical path (links followed), joined with the store's own name.
// A NUL cannot be passed to the system at all: refused before anything is
// created, so a shortened name is never touched.
ReviewResult<std::string> absolute_store_path(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) {
    return std::unexpected(review_database_error(SqliteError{SQLITE_CANTOPEN, "unable to open database file"}));
  }
  std::error_code error;
  const std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), error);
  if (error) {
    return std::unexpected(ReviewError::io(platform::IoError::os(error.value())));
  }
  const std::filesystem::path name = absolute.filename();
  if (name.empty() || name == "." || name == "..") {
    return absolute.string();
  }
  std::unique_ptr<char, decltype(&std::free)> folder(::realpath(absolute.parent_path().c_str(), nullptr), &std::free);
  if (!folder) {
    return std::unexpected(ReviewError::io(platform::IoError::os(errno)));
  }
  return (std::filesystem::path(folder.get()) / name).string();
}

// No side file SQLite would open without asking what it is.
ReviewResult<void> check_side_files(platform::Sys& sys, const std::string& file) {
  if (auto checked = sqlite::check_side_files(sys, file, k_review_side_file_limit); !checked) {
    if (checked.error().error_number != 0) {
      return std::unexpected(ReviewError::io(platform::IoError::os(checked.error().error_number)));
    }
    return std::unexpected(
        ReviewError::invalid_input(checked.error().text() + "; remove it or move it away and run the command again"));
  }
  return {};
}

// The store file this opening created, removed again unless the opening
// succeeds: a failed creation leaves nothing behind. Only the file created
// here is removed, with the journal its failed transaction may have left.
class CreatedFile {
 public:
  CreatedFile(platform::Sys& sys, std::string file, const struct stat& status)
      : sys_(sys), file_(std::move(file)), identity_(platform::identity_of(status)) {}
  CreatedFile(const CreatedFile&) = delete;
  CreatedFile& operator=(const CreatedFile&) = delete;
  ~CreatedFile() {
    if (kept_) {
      return;
    }
    struct stat status {};
    if (sys_.fstatat(AT_FDCWD, file_.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
        platform::identity_of(status) == identity_) {
      std::ignore = sys_.unlinkat(AT_FDCWD, (file_ + "-journal").c_str(), 0);
      std::ignore = sys_.unlinkat(AT_FDCWD, file_.c_str(), 0);
    }
  }
  void keep() { kept_ = true; }

 private:
  platform::Sys& sys_;
  std::string file_;
  platform::ManagedObjectIdentity identity_;
  bool kept_ = false;
};

// The path's own metadata: a regular file of at most 16 MiB. `missing` is
// set instead of failing when the path does not exist and the caller asked.
ReviewResult<void> check_store_file(platform::Sys& sys, const std::string& file, bool* missing = nullptr) {
  struct stat status {};
  if (sys.fstatat(AT_FDCWD, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    if (missing != nullptr && error == ENOENT) {
      *missing = true;
      return {};
    }
    return std::unexpected(ReviewError::io(platform::IoError::os(error)));
  }
  if (!S_ISREG(status.st_mode) || status.st_size < 0 ||
      static_cast<std::uint64_t>(status.st_size) > k_review_max_file_bytes) {
    return std::unexpected(ReviewError::invalid_input(std::string(k_not_a_store_file)));
  }
  return {};
}

ReviewResult<Connection> open_connection(const std::string& file, int flags) {
  auto connection = Connection::open(file, flags);
  if (!connection) {
    return std::unexpected(review_database_error(std::move(connection).error()));
  }
  ZORBEK_TRY(in_review(connection->set_busy_timeout(k_review_busy_timeout_ms)));
  ZORBEK_TRY(in_review(connection->execute("PRAGMA foreign_keys='ON'")));
  ZORBEK_TRY(in_review(connection->execute("PRAGMA trusted_schema='OFF'")));
  return std::move(*connection);
}

// Another process created the file and may not have committed its schema
// yet: wait up to a second for a user_version other than 0. A store still
// empty then is left for the schema check to refuse.
ReviewResult<void> wait_for_creator(Connection& connection, const util::RetryClock& clock) {
  const auto deadline = clock.now() + k_review_creator_wait;
  for (;;) {
    auto version = session::session_read_user_version(connection);
    if (!version) {
      return std::unexpected(review_database_error(std::move(version).error()));
    }
    if (*version != 0 || clock.now() >= deadline) {
      return {};
    }
    clock.sleep_for(k_review_creator_pause);
  }
}

// The creation transaction; whenever it is left without a commit it is rolled
// back, and a failing rollback is the error returned.
ReviewResult<void> initialize(Connection& connection, std::string_view project) {
  ZORBEK_TRY(in_review(connection.execute("PRAGMA page_size=4096")));
  ZORBEK_TRY(in_review(connection.execute("PRAGMA journal_mode='DELETE'")));
  ZORBEK_TRY(in_review(connection.execute("PRAGMA synchronous='FULL'")));
  ZORBEK_TRY(in_review(connection.execute("PRAGMA max_page_count=4096")));
  auto transaction = sqlite::Transaction::begin(connection, sqlite::TransactionKind::Immediate);
  if (!transaction) {
    return std::unexpected(review_database_error(std::move(transaction).error()));
  }
  auto created = review_create_schema(connection, project);
  if (created) {
    auto committed = transaction->commit();
    if (committed) {
      return {};
    }
    created = std::unexpected(review_database_error(std::move(committed).error()));
  }
  if (auto rolled_back = transaction->rollback(); !rolled_back) {
    return std::unexpected(review_database_error(std::move(rolled_back).error()));
  }
  return created;
}

// Judges an existing store without writing to it, through a read-only
// connection: closing a connection that may write can fold another program's
// write-ahead log into its file, and nothing but our own store may change.
ReviewResult<void> judge_existing_store(const std::string& file, std::string_view project,
                                        const util::RetryClock& clock) {
  ZORBEK_TRY_ASSIGN(const sqlite::CompanionFreeRead source, in_review(sqlite::CompanionFreeRead::prepare(file)));
  ZORBEK_TRY_ASSIGN(Connection reader, open_connection(source.path(), k_read_flags));
  ZORBEK_TRY(wait_for_creator(reader, clock));
  return review_check_schema(reader, project);
}

bool left_by_killed_writer(const ReviewError& error) {
  const auto* database = std::get_if<ReviewError::Database>(&error.value);
  return database != nullptr && sqlite::is_hot_journal_refusal(database->error);
}

// A writer killed inside its transaction left a hot journal, which only a
// connection that may write plays back, and a file that may already hold
// part of the transaction: neither can be judged as it is. The store is
// judged as the playback leaves it, on a private copy; only a store that
// passes there has the journal played into it, by the first read of a
// connection that may write, which checks it again as it then is. That
// connection is returned. No waiting for a creator: while a writer is alive
// its journal is not hot.
ReviewResult<Connection> recover_interrupted_store(const std::string& file, std::string_view project) {
  ZORBEK_TRY(review_check_journal_is_its_own(file));
  {
    ZORBEK_TRY_ASSIGN(const sqlite::CompanionFreeRead played,
                      in_review(sqlite::CompanionFreeRead::prepare_played_back(file)));
    ZORBEK_TRY_ASSIGN(Connection judged, open_connection(played.path(), k_read_flags));
    ZORBEK_TRY(review_check_schema(judged, project));
  }
  ZORBEK_TRY_ASSIGN(Connection connection, open_connection(file, k_write_flags));
  ZORBEK_TRY(review_check_schema(connection, project));
  return connection;
}

}  // namespace

ReviewResult<ReviewStore> review_open_store(std::string_view path, std::string_view project, ReviewRecordChecks checks,
                                            const util::RetryClock& clock, platform::Sys& sys) {
  ZORBEK_TRY_ASSIGN(const std::string file, absolute_store_path(path));
  ZORBEK_TRY(check_side_files(sys, file));
  std::optional<CreatedFile> made;
  {
    const int fd =
        sys.openat(AT_FDCWD, file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd >= 0) {
      platform::UniqueFd close_now(fd);
      struct stat status {};
      if (sys.fstat(close_now.get(), &status) != 0) {
        const int error = errno;
        std::ignore = sys.unlinkat(AT_FDCWD, file.c_str(), 0);
        return std::unexpected(ReviewError::io(platform::IoError::os(error)));
      }
      made.emplace(sys, file, status);
    } else if (errno != EEXIST) {
      return std::unexpected(ReviewError::io(platform::IoError::os(errno)));
    }
  }
  const bool created = made.has_value();
  ZORBEK_TRY(check_store_file(sys, file));
  ReviewResult<void> judged = created ? ReviewResult<void>() : judge_existing_store(file, project, clock);
  Connection connection;
  if (!judged && left_by_killed_writer(judged.error())) {
    ZORBEK_TRY_ASSIGN(connection, recover_interrupted_store(file, project));
  } else {
    ZORBEK_TRY(judged);
    ZORBEK_TRY_ASSIGN(connection, open_connection(file, k_write_flags));
    if (created) {
      ZORBEK_TRY(initialize(connection, project));
    }
    ZORBEK_TRY(review_check_schema(connection, project));
  }
  ZORBEK_TRY(in_review(connection.execute("PRAGMA synchronous='FULL'")));
  ZORBEK_TRY(in_review(connection.execute("PRAGMA max_page_count=4096")));
  ZORBEK_TRY(review_give_identity(connection));
  if (made) {
    made->keep();
  }
  return ReviewStore{std::string(project), std::move(connection), std::move(checks)};
}

ReviewResult<std::optional<ReviewStore>> review_open_for_reading(std::string_view path, std::string_view project,
                                                                 ReviewRecordChecks checks, platform::Sys& sys) {
  ZORBEK_TRY_ASSIGN(const std::string file, absolute_store_path(path));
  ZORBEK_TRY(check_side_files(sys, file));
  bool missing = false;
  ZORBEK_TRY(check_store_file(sys, file, &missing));
  if (missing) {
    return std::optional<ReviewStore>();
  }
  ReviewResult<void> checked;
  {
    // Judged where reading it leaves no file beside it; our own store, never
    // in write-ahead-log mode, is read in place.
    ZORBEK_TRY_ASSIGN(const sqlite::CompanionFreeRead source, in_review(sqlite::CompanionFreeRead::prepare(file)));
    if (source.is_copy()) {
      ZORBEK_TRY_ASSIGN(Connection judged, open_connection(source.path(), k_read_flags));
      checked = review_check_schema(judged, project);
    }
  }
  Connection connection;
  if (checked) {
    ZORBEK_TRY_ASSIGN(connection, open_connection(file, k_read_flags));
    checked = review_check_schema(connection, project);
  }
  if (!checked && left_by_killed_writer(checked.error())) {
    // Reading would fail until the journal is played back, which a `record`
    // would do as well; the connection that does it is closed at once, and
    // the store is read as always.
    connection.close();
    ZORBEK_TRY(recover_interrupted_store(file, project));
    ZORBEK_TRY_ASSIGN(connection, open_connection(file, k_read_flags));
    checked = review_check_schema(connection, project);
  }
  ZORBEK_TRY(checked);
  return std::optional<ReviewStore>(ReviewStore{std::string(project), std::move(connection), std::move(checks)});
}

}  // namespace zorbek::cli::review
