#pragma once
// The store operations the run's session effects come down to: the resume
// lookup, the claim of a new run, the stored-result lookup of one mutant, the
// persist of one mutant's result, and the finish of the run.
//
// Each is called with exclusive use of the store (its connection, lock
// directory and held run locks) and answers with its result or an
// `EffectFailed` for the effect it served. Writes run in "BEGIN IMMEDIATE"
// transactions; a transaction left without a successful COMMIT is rolled
// back, a failed ROLLBACK is ignored, and the failure that ended it is the one
// reported, so every failure leaves the database as it was. The lookups open
// no transaction. A run is owned exactly while its ID is among the store's
// held run locks; lookup, persist and finish refuse runs they do not own
// before touching the database.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "cli/session/store.hpp"
#include "cli/sqlite/sqlite.hpp"
#include "core/run_effects.hpp"

namespace zorbek::cli::session {

// The fingerprint schema under which this program makes run fingerprints.
inline constexpr std::int64_t k_fingerprint_schema_version = 11;

// A mutant budget as stored: 8 bytes, most significant first, so SQLite's
// bytewise BLOB order is numeric order.
using EncodedBudget = std::array<std::uint8_t, 8>;
[[nodiscard]] EncodedBudget encode_budget(std::uint64_t budget);
[[nodiscard]] std::uint64_t decode_budget(std::span<const std::uint8_t> bytes);

// The answer of a resume lookup: exactly one of the two is set.
struct ResumeAnswer {
  std::optional<std::string> resumed_run_id;
  std::optional<core::FreshReason> fresh_reason;
  bool operator==(const ResumeAnswer&) const = default;
};

// The newest incomplete run of the fingerprint whose budget is at most the
// requested one is taken over (its lock taken, its budget raised to the
// request); otherwise why a new run must start. Never answers
// no_compatible_run.
[[nodiscard]] std::expected<ResumeAnswer, core::EffectFailed> session_find_resume_run(
    SessionStore& store, const core::RunFingerprint& fingerprint, std::uint64_t budget, core::EffectId id);

// Records a new run (complete 0, finished 0) and takes its lock.
[[nodiscard]] std::expected<void, core::EffectFailed> session_claim_run(SessionStore& store, std::string_view run_id,
                                                                        std::uint64_t budget,
                                                                        const core::RunFingerprint& fingerprint,
                                                                        core::EffectId id);

// Whether a result of the mutant is stored in the owned, incomplete run, and
// with which status (determinate or not).
[[nodiscard]] std::expected<std::optional<core::StoredResult>, core::EffectFailed> session_lookup_run(
    SessionStore& store, std::string_view run_id, std::string_view mutant_id, core::EffectId id);

// Stores the mutant's candidate, result and diagnostics in one transaction,
// replacing an inconclusive stored result; a determinate one is final.
[[nodiscard]] std::expected<void, core::EffectFailed> session_persist_result(SessionStore& store,
                                                                             const core::MutantResult& result,
                                                                             core::EffectId id);

// Marks the owned run finished (complete or not); after the commit the run's
// lock is released. On failure the lock stays held.
[[nodiscard]] std::expected<void, core::EffectFailed> session_finish_run(SessionStore& store, std::string_view run_id,
                                                                         bool complete, core::EffectId id);

// What is stored for one mutant: candidate rows, result rows, and the status
// text of the result row (nullopt when there is none).
struct MutantRows {
  std::int64_t candidates = 0;
  std::int64_t results = 0;
  std::optional<std::string> status;
};
[[nodiscard]] sqlite::SqlResult<MutantRows> session_count_mutant_rows(sqlite::Connection& connection,
                                                                      std::string_view run_id,
                                                                      std::string_view mutant_id);
// Nothing stored, the stored status, or "unknown mutation status" /
// "candidate and result rows are inconsistent".
[[nodiscard]] std::expected<std::optional<core::StoredResult>, core::EffectFailed> session_decode_status(
    core::EffectId id, std::string_view mutant_id, const MutantRows& rows);

}  // namespace zorbek::cli::session
