#pragma once
// Opening the review store: one SQLite file per project, named by the user.
//
// `record` opens with `review_open_store`: the file is created exclusively
// when missing (so exactly one of several concurrent recorders creates it),
// checked to be a regular file of at most 16 MiB without following a link,
// opened by its absolute name with SQLite's no-follow flag (a link swapped in
// after the check is refused, not followed), configured, initialized when
// new, waited on while another process is still creating it, and checked.
// `list` and `show` open read-only with `review_open_for_reading`, which
// never creates the file.
//
// An existing store is judged through a read-only connection before any
// connection that may write is opened, so a file that is not ours is never
// changed. A writer killed inside its transaction leaves a hot journal that
// a read-only connection cannot play back: the next opening, whichever it
// is, judges the store on a private copy with the journal played back, and
// only a store that passes there has the journal played into it (its
// committed content restored, nothing else changed) and is checked again.
//
// Every connection gets a busy timeout of 1000 ms, foreign keys on and
// trusted_schema off. A read-write connection also runs with synchronous
// FULL and at most 4096 pages; a new store is made with 4096-byte pages and
// the DELETE journal.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/review/records.hpp"
#include "cli/sqlite/sqlite.hpp"
#include "platform/fd/sys.hpp"
#include "util/clock.hpp"

namespace zorbek::cli::review {

// The checks of a draft and of a stored key's identity, which belong to the
// review input checks. The store runs them on every append and on every
// record it loads; the review command passes the input-check layer's
// `review_check_draft` and `review_check_stored_key` here. Each returns
// nothing or an `InvalidInput` refusal.
struct ReviewRecordChecks {
  std::function<ReviewResult<void>(const ReviewDraft& draft)> check_draft;
  std::function<ReviewResult<void>(const ReviewKey& key, std::string_view project)> check_stored_key;
};

// The wait for a concurrent creator lasts at most 1 s, in pauses of 10 ms,
// timed by a `util::RetryClock`.

inline constexpr int k_review_busy_timeout_ms = 1000;
inline constexpr std::chrono::milliseconds k_review_creator_wait{1000};
inline constexpr std::chrono::milliseconds k_review_creator_pause{10};

// An open store bound to one project. Owns its connection, closed when the
// store goes away. Used by one thread at a time.
struct ReviewStore {
  std::string project;
  sqlite::Connection connection;
  ReviewRecordChecks checks;
};

// Opening for `record`: creates and initializes a missing store, checks any
// store and returns it read-write. A failure after creation leaves nothing
// but the empty file. A relative path is taken from the working directory.
[[nodiscard]] ReviewResult<ReviewStore> review_open_store(std::string_view path, std::string_view project,
                                                          ReviewRecordChecks checks,
                                                          const util::RetryClock& clock = util::real_retry_clock(),
                                                          platform::Sys& sys = platform::real_sys());

// Opening for `list` and `show`: nullopt when the store file does not exist,
// otherwise a read-only store that passed the schema check.
[[nodiscard]] ReviewResult<std::optional<ReviewStore>> review_open_for_reading(
    std::string_view path, std::string_view project, ReviewRecordChecks checks,
    platform::Sys& sys = platform::real_sys());

}  // namespace zorbek::cli::review
