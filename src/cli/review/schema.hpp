#pragma once
// The one schema of the review store (version 1): three tables whose SQL
// texts SQLite keeps in sqlite_schema, the header values of a store, the
// creation of a new store and the check that accepts a store only when it is
// exactly what the creation writes, bound to one project, intact and within
// 16 MiB.

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "cli/review/records.hpp"
#include "cli/sqlite/sqlite.hpp"

namespace zorbek::cli::review {

// The letters "ZKRV" read as a big-endian 32-bit number.
inline constexpr std::int64_t k_review_application_id = 0x5A4B5256;
inline constexpr std::int64_t k_review_user_version = 1;
inline constexpr std::int64_t k_review_page_size = 4096;
inline constexpr std::int64_t k_review_max_page_count = 4096;
// The largest store file accepted before opening: 4096 pages of 4096 bytes.
inline constexpr std::uint64_t k_review_max_file_bytes = 16ULL * 1024 * 1024;

// The CREATE TABLE statements of metadata, candidates and review_events, in
// creation order; `index` is 0, 1 or 2.
[[nodiscard]] std::string_view review_table_statement(std::size_t index);

// Writes the schema, the application_id, the user_version and the project row
// (under a new identity, see cli/review/identity.hpp) of a new, empty store.
// Runs inside the caller's creation transaction; every failure is `Database`.
[[nodiscard]] ReviewResult<void> review_create_schema(sqlite::Connection& connection, std::string_view project);

// What a store that holds nothing at all is refused with: a file whose
// creation never committed (its `record` was stopped), or an empty file. It
// holds no assessment, so removing it loses nothing; it is not made a store
// in place, since the one process that created the file may still be about
// to, and a file zorbek did not create is never initialized.
inline constexpr std::string_view k_review_store_never_created =
    "review store holds no assessment: the command that created it stopped before it finished; "
    "remove the file (and its \"-journal\" file, if there is one) and record again";

// Accepts the store or refuses it with `InvalidInput` (a failing query is
// `Database`). Changes nothing; a refused store is left as it is.
[[nodiscard]] ReviewResult<void> review_check_schema(sqlite::Connection& connection, std::string_view project);

// A failed SQLite call as a review failure.
// The first column of the first row of `query`, which takes no parameters;
// a query that returns no row is a database error.
[[nodiscard]] ReviewResult<std::int64_t> read_integer(sqlite::Connection& connection, std::string_view query);

[[nodiscard]] inline ReviewError review_database_error(sqlite::SqliteError error) {
  return ReviewError::database(std::move(error));
}

// A store the checks refuse, as `InvalidInput` with our own message.
[[nodiscard]] inline ReviewError review_store_refused(std::string_view message) {
  return ReviewError::invalid_input(std::string(message));
}

// The result of a SQLite call with its failure as a review failure.
template <class T>
[[nodiscard]] ReviewResult<T> in_review(sqlite::SqlResult<T> result) {
  if (!result) {
    return std::unexpected(review_database_error(std::move(result).error()));
  }
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace zorbek::cli::review
