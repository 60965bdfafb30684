/*
 * Makes and reads the number that marks a review store, and uses it to test whether a journal
 * beside the file belongs there. The test reads the identity and its page from the file alone,
 * blanks that page in a copy, has the journal played into the copy and looks for the same identity
 * again. It works only because write transactions stamp the identity row before their other
 * changes, and it passes over stores that have not been given an identity.
 */
#include "cli/review/identity.hpp"

#include <random>
#include <string_view>

#include "cli/review/schema.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::review {

namespace {

using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::Statement;
using sqlite::StepResult;

// Where the store's identity lies, read from the file alone (no journal
// looked at): the byte offset and size of the metadata table's page, and the
// identity. Nullopt for a file without one, or one that cannot be read so.
struct IdentityPage {
  // Counted from the start of the file, so page 1 lies at offset 0.
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::int64_t identity = 0;
};

// The immutable URI makes SQLite ignore any journal, so these values are what the file itself
// holds. A failure of any kind becomes nullopt.
std::optional<IdentityPage> identity_page_of(const std::string& file) {
  auto reader = Connection::open(sqlite::immutable_uri(file),
                                 SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI);
  if (!reader) {
    return std::nullopt;
  }
  auto root = read_integer(*reader, "SELECT rootpage FROM sqlite_schema WHERE type='table' AND name='metadata'");
  auto page_size = read_integer(*reader, "PRAGMA page_size");
  auto identity = review_read_identity(*reader);
  // SQLite numbers pages from 1, and a root of 0 would wrap the unsigned offset below; 512 is its
  // smallest page size.
  if (!root || !page_size || !identity || *root < 1 || *page_size < 512 || *identity <= k_review_no_identity) {
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(*page_size);
  // Root page 3 with 4096-byte pages gives (3 - 1) * 4096 = 8192.
  return IdentityPage{(static_cast<std::uint64_t>(*root) - 1) * size, size, *identity};
}

}  // namespace

// Two 32-bit draws form 64 bits, and the shift by 2 leaves at most 62, so the signed value cannot
// be negative. A draw of 0 or 1 is repeated.
std::int64_t review_new_identity() {
  std::random_device source;
  std::int64_t made = 0;
  while (made <= k_review_no_identity) {
    const std::uint64_t high = source();
    const std::uint64_t low = source();
    made = static_cast<std::int64_t>(((high << 32) | low) >> 2);
  }
  return made;
}

ReviewResult<std::int64_t> review_read_identity(Connection& connection) {
  return read_integer(connection, "SELECT rowid FROM metadata");
}

ReviewResult<void> review_stamp_identity(Connection& connection) {
  return in_review(connection.execute("UPDATE metadata SET rowid = rowid"));
}

// The identity is read before the lock is taken, so another process may assign one in between. The
// WHERE clause then matches no row, and the identity given first stays.
ReviewResult<void> review_give_identity(Connection& connection) {
  ZORBEK_TRY_ASSIGN(const std::int64_t identity, review_read_identity(connection));
  if (identity != k_review_no_identity) {
    return {};
  }
  ZORBEK_TRY_ASSIGN(sqlite::Transaction transaction,
                    in_review(sqlite::Transaction::begin(connection, sqlite::TransactionKind::Immediate)));
  ZORBEK_TRY_ASSIGN(Statement update, in_review(connection.prepare("UPDATE metadata SET rowid = ?1 WHERE rowid = ?2")));
  ZORBEK_TRY(in_review(update.bind_int64(1, review_new_identity())));
  ZORBEK_TRY(in_review(update.bind_int64(2, k_review_no_identity)));
  ZORBEK_TRY(in_review(update.run_to_end()));
  return in_review(transaction.commit());
}

ReviewResult<void> review_check_journal_is_its_own(const std::string& file) {
  const std::optional<IdentityPage> page = identity_page_of(file);
  if (!page) {
    return {};
  }
  // The copy's page of the identity is blanked: only a journal that holds
  // the page brings it back.
  auto probe = in_review(sqlite::CompanionFreeRead::prepare_probe(
      file, sqlite::CompanionFreeRead::Overwrite{page->offset, std::string(page->size, '\0')}));
  if (!probe) {
    return std::unexpected(std::move(probe).error());
  }
  // If neither a journal nor a log was played, the page is still blank and there is nothing to
  // compare.
  const auto& [copy, played] = *probe;
  if (!played.journal && !played.log) {
    return {};
  }
  auto reader = Connection::open(copy.path(), SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW);
  if (!reader) {
    return std::unexpected(review_database_error(std::move(reader).error()));
  }
  // A copy the journal leaves unreadable was not the store's either.
  auto found = review_read_identity(*reader);
  // The page was blanked, so a match must have come out of the journal. An unreadable identity and
  // a different one are refused alike.
  if (found && *found == page->identity) {
    return {};
  }
  return std::unexpected(review_store_refused(
      file + (played.journal ? "-journal" : "-wal") +
      " was written for another database than this review store: playing it in would replace the store's "
      "assessments with another's; move that file away and run the command again, and the store opens with what "
      "its own file holds"));
}

}  // namespace zorbek::cli::review
