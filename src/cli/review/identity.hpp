#pragma once
// The review store's own identity, and how it ties a journal to the store.
//
// SQLite plays a hot journal into whatever file it lies beside: the journal
// of another store, copied or moved there, replaces the store's pages with
// the other's, and the result still passes every check. Each store therefore
// carries an identity of its own, the row ID of its one metadata row (a
// random number above 1; a store made by an earlier build has 1, none), and
// every write transaction rewrites that row before anything else, so the
// first pages its journal holds include the row. A journal is the store's
// own when playing it restores that page with the store's identity.

#include <cstdint>
#include <string>

#include "cli/review/records.hpp"
#include "cli/sqlite/side_files.hpp"
#include "cli/sqlite/sqlite.hpp"

namespace zorbek::cli::review {

// The largest "-journal", "-wal" or "-shm" file accepted beside a store: a
// journal of every page of a full store, with room for its headers.
inline constexpr sqlite::SideFileLimit k_review_side_file_limit{32ULL * 1024 * 1024};

// The identity a store made by an earlier build carries: none.
inline constexpr std::int64_t k_review_no_identity = 1;

// A new identity: random, above `k_review_no_identity`.
[[nodiscard]] std::int64_t review_new_identity();

// The store's identity: the row ID of its metadata row.
[[nodiscard]] ReviewResult<std::int64_t> review_read_identity(sqlite::Connection& connection);

// Rewrites the metadata row as it is, inside the caller's write transaction
// and before its other writes, so that its page is journaled first.
[[nodiscard]] ReviewResult<void> review_stamp_identity(sqlite::Connection& connection);

// Gives a store without an identity one, in a transaction of its own; a
// store that has one is left as it is.
[[nodiscard]] ReviewResult<void> review_give_identity(sqlite::Connection& connection);

// Refuses a hot journal beside `file` (absolute) that is not the store's
// own: `InvalidInput` naming it, the file and the journal left as they are.
// A journal that restores nothing, or one beside a store without an
// identity, is left to the checks that follow.
[[nodiscard]] ReviewResult<void> review_check_journal_is_its_own(const std::string& file);

}  // namespace zorbek::cli::review
