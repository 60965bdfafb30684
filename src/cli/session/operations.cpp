/*
 * Carries out the resume, claim, lookup, finish and persist operations of a run session on a
 * SQLite connection, answering with a value or an `EffectFailed`. Resume and claim take a per-run
 * lock and keep it in `held_run_locks` once their write has committed; lookup, finish and persist
 * refuse a run whose lock is not in that map, and a successful finish removes it. The writing
 * operations open a transaction, execute bound statements and commit, abandoning the transaction
 * when a step inside it fails. Low-level helpers return plain SQLite errors, which the operations
 * turn into coded failures for the effect they serve.
 */
#include "cli/session/operations.hpp"

#include <initializer_list>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/session/failures.hpp"
#include "core/status_json.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::session {

using sqlite::ColumnType;
using sqlite::Connection;
using sqlite::SqliteError;
using sqlite::SqlResult;
using sqlite::Statement;
using sqlite::StepResult;
using sqlite::Transaction;
using sqlite::TransactionKind;

namespace {

constexpr std::string_view k_not_owned = "handler does not own run";

// Picks the newest incomplete run of the fingerprint whose budget fits the request: with 1000
// requested, a stored 500 matches and a stored 2000 does not. Blobs compare byte by byte, which
// equals numeric order for the big-endian encoding. The `OR` terms also let malformed budgets
// through, NULL included, so that `check_candidate_budget` reports them instead of the row being
// passed over silently.
constexpr std::string_view k_candidate_query = R"sql(SELECT run_id, max_mutants FROM runs
                 WHERE fingerprint=?1 AND complete=0
                   AND (max_mutants<=?2 OR typeof(max_mutants)!='blob'
                        OR length(max_mutants)!=8 OR max_mutants=zeroblob(8))
                 ORDER BY id DESC LIMIT 1)sql";

// Looks at incomplete runs of any fingerprint, because a run made under another schema would not
// match the current fingerprint and would otherwise go unnoticed.
constexpr std::string_view k_schema_query = R"sql(SELECT fingerprints.schema_version FROM runs
                     JOIN fingerprints ON fingerprints.digest=runs.fingerprint
                     WHERE runs.complete=0 ORDER BY runs.id DESC LIMIT 1)sql";

// Five 0/1 columns in a single row, returned even when the tables are empty. Their order must
// match the `reasons` array in `fresh_reason_from_history`, which indexes by column.
constexpr std::string_view k_history_query = R"sql(SELECT
                EXISTS(SELECT 1 FROM runs WHERE fingerprint=?1 AND complete=0 AND max_mutants<=?2),
                EXISTS(SELECT 1 FROM runs WHERE fingerprint=?1 AND complete=0 AND max_mutants>?2),
                EXISTS(SELECT 1 FROM runs WHERE fingerprint=?1 AND complete=1),
                EXISTS(SELECT 1 FROM runs WHERE complete=0),
                EXISTS(SELECT 1 FROM runs))sql";

// A compare-and-set: ?4 is the budget as read earlier, so the update touches no row when the run
// was completed, removed or given another budget since that read.
constexpr std::string_view k_budget_update = R"sql(UPDATE runs SET max_mutants=?3
                 WHERE run_id=?1 AND fingerprint=?2 AND complete=0 AND max_mutants=?4)sql";

// Several runs can share a fingerprint, so a digest that is already there is left as it is, with
// its stored schema version.
constexpr std::string_view k_insert_fingerprint =
    "INSERT OR IGNORE INTO fingerprints(digest, schema_version) VALUES (?1, ?2)";

constexpr std::string_view k_insert_run = R"sql(INSERT INTO runs(run_id, fingerprint, complete, max_mutants)
                     VALUES (?1, ?2, 0, ?3))sql";

constexpr std::string_view k_run_complete = "SELECT complete FROM runs WHERE run_id=?1";

// Scalar subqueries give one row whatever the tables hold: absent rows count as 0 and the status
// becomes NULL.
constexpr std::string_view k_count_rows = R"sql(SELECT
             (SELECT count(*) FROM candidates WHERE run_id=?1 AND mutant_id=?2),
             (SELECT count(*) FROM results WHERE run_id=?1 AND mutant_id=?2),
             (SELECT status FROM results WHERE run_id=?1 AND mutant_id=?2))sql";

// Both finishing statements require complete=0, so a completed run is never changed again. A run
// finished as incomplete still has complete=0 and stays open to a later resume.
constexpr std::string_view k_finish_complete = "UPDATE runs SET finished=1, complete=1 WHERE run_id=?1 AND complete=0";
constexpr std::string_view k_finish_incomplete =
    "UPDATE runs SET finished=1, complete=0 WHERE run_id=?1 AND complete=0";

// Executed in array order with the same parameters, so each statement here must take the run as ?1
// and the mutant as ?2.
constexpr std::string_view k_delete_mutant_rows[] = {
    "DELETE FROM diagnostics WHERE run_id=?1 AND mutant_id=?2",
    "DELETE FROM results WHERE run_id=?1 AND mutant_id=?2",
    "DELETE FROM candidates WHERE run_id=?1 AND mutant_id=?2",
};

constexpr std::string_view k_insert_candidate =
    R"sql(INSERT INTO candidates(run_id,mutant_id,sequence,path,span_start,span_length,original,
         replacement,operator,line,column_number,symbol,file_hash)
         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13))sql";

constexpr std::string_view k_insert_result =
    R"sql(INSERT INTO results(run_id,mutant_id,status,elapsed_secs,elapsed_nanos,resource_mode,
         output_token,output_retained,output_observed,termination_kind,termination_exit_code)
         VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11))sql";

constexpr std::string_view k_insert_diagnostic =
    "INSERT INTO diagnostics(run_id,mutant_id,level,code,message) VALUES (?1,?2,?3,?4,?5)";

// The error already carries the effect id and a session code. Helpers that lack this context
// return `SqlResult` and leave the choice of code to their caller.
template <class T>
using Outcome = std::expected<T, core::EffectFailed>;

// A statement prepared and bound in one go; each value by its type.
struct Null {};
using Value = std::variant<std::int64_t, std::string_view, std::span<const std::uint8_t>, Null>;

// The order of `values` decides the parameter: the first goes to ?1, the second to ?2. A list that
// does not follow the numbering in the SQL text would bind values to the wrong columns.
SqlResult<Statement> prepare_bound(Connection& connection, std::string_view text, std::initializer_list<Value> values) {
  ZORBEK_TRY_ASSIGN(Statement statement, connection.prepare(text));
  // SQLite numbers parameters from 1, while result columns are read from 0.
  int index = 1;
  for (const Value& value : values) {
    SqlResult<void> bound = std::visit(
        [&](const auto& v) -> SqlResult<void> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::int64_t>) {
            return statement.bind_int64(index, v);
          } else if constexpr (std::is_same_v<V, std::string_view>) {
            return statement.bind_text(index, v);
          } else if constexpr (std::is_same_v<V, Null>) {
            return statement.bind_null(index);
          } else {
            return statement.bind_blob(index, v);
          }
        },
        value);
    // The first failed bind ends the loop, and the half-bound statement is dropped without being
    // stepped.
    ZORBEK_TRY(bound);
    ++index;
  }
  return statement;
}

// For statements whose rows are of no interest. A caller that needs to know whether a row was hit
// asks the connection's `changes()` afterwards.
SqlResult<void> execute_bound(Connection& connection, std::string_view text, std::initializer_list<Value> values) {
  ZORBEK_TRY_ASSIGN(Statement statement, prepare_bound(connection, text, values));
  return statement.run_to_end();
}

// Unsigned 64-bit values are stored as signed ones; those above the signed
// range fail before anything is bound instead of wrapping.
SqlResult<std::int64_t> signed_value(std::uint64_t value) {
  // 9223372036854775807 still passes; 9223372036854775808 would turn into the lowest negative
  // value if it were cast.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(
        SqliteError{SQLITE_RANGE, fmt::format("value {} is out of range for a signed 64-bit column", value)});
  }
  return static_cast<std::int64_t>(value);
}

std::span<const std::uint8_t> bytes(const core::RunFingerprint& fingerprint) { return fingerprint; }

// The transaction an operation ended without a commit: rolled back when the
// connection is still inside it, that rollback's own failure ignored.
void abandon(Transaction& transaction) { std::ignore = transaction.rollback(); }

// Ownership is decided from the locks this store holds in memory, without asking the database. The
// caller passes its own code, so the failure tells which operation was refused.
Outcome<void> check_owner(const SessionStore& store, core::EffectId id, std::string_view run_id,
                          std::string_view owner_code) {
  if (!store.held_run_locks.contains(run_id)) {
    return std::unexpected(session_lifecycle_failure(id, owner_code, k_not_owned));
  }
  return {};
}

// The complete flag of a run as stored.
enum class CompleteFlag : std::uint8_t { Missing, Null, Zero, One, Invalid };

// Reads the flag by its storage class instead of letting SQLite convert it: a text '1' counts as
// `Invalid`, not as `One`.
SqlResult<CompleteFlag> read_complete_flag(Connection& connection, std::string_view run_id) {
  ZORBEK_TRY_ASSIGN(Statement statement, prepare_bound(connection, k_run_complete, {run_id}));
  ZORBEK_TRY_ASSIGN(StepResult stepped, statement.step());
  // No row means the run itself is absent, which callers treat differently from a row whose flag
  // is NULL.
  if (stepped == StepResult::Done) {
    return CompleteFlag::Missing;
  }
  switch (statement.column_type(0)) {
    case ColumnType::Null: return CompleteFlag::Null;
    case ColumnType::Integer:
      if (statement.column_int64(0) == 0) {
        return CompleteFlag::Zero;
      }
      return statement.column_int64(0) == 1 ? CompleteFlag::One : CompleteFlag::Invalid;
    default: return CompleteFlag::Invalid;
  }
}

// The refusals both the lookup and the persist make of a run's flag.
Outcome<void> check_incomplete(core::EffectId id, CompleteFlag flag, std::string_view complete_code,
                               std::string_view complete_message) {
  switch (flag) {
    case CompleteFlag::Null: return std::unexpected(session_corrupt_row_failure(id, "NULL complete flag"));
    case CompleteFlag::One: return std::unexpected(session_lifecycle_failure(id, complete_code, complete_message));
    case CompleteFlag::Invalid: return std::unexpected(session_corrupt_row_failure(id, "invalid complete flag"));
    // `Zero` is the normal case. `Missing` passes too, so a caller that must refuse an absent run
    // has to test for it before calling, as the lookup does.
    default: return {};
  }
}

// ---- resume lookup ------------------------------------------------------

struct ResumeCandidate {
  // Stays empty when the column is NULL, which the lookup reports as a corrupt row.
  std::optional<std::string> run_id;
  // Kept beside the bytes because the bytes alone cannot tell a NULL or a text value from a real
  // blob.
  ColumnType budget_type = ColumnType::Null;
  std::vector<std::uint8_t> budget_blob;
};

// Having nothing to resume is a successful answer with a reason, not a failure.
Outcome<ResumeAnswer> fresh(core::FreshReason reason) { return ResumeAnswer{std::nullopt, reason}; }

// Validates the budget before the run is locked or changed, and gives back the decoded number on
// success.
Outcome<std::uint64_t> check_candidate_budget(core::EffectId id, const ResumeCandidate& candidate,
                                              std::uint64_t requested) {
  switch (candidate.budget_type) {
    // A NULL budget is answered as an incompatible session that calls for a new start, whereas the
    // other bad shapes below count as corruption.
    case ColumnType::Null:
      return std::unexpected(core::effect_failed_other(
          id, "session.resume.incompatible", "incomplete session has no persisted mutant budget; start a new session"));
    case ColumnType::Blob: {
      // The length must be checked before decoding, since `decode_budget` accepts any number of
      // bytes: the two bytes 1, 44 would pass as 300.
      if (candidate.budget_blob.size() != 8) {
        return std::unexpected(session_corrupt_row_failure(id, "invalid persisted mutant budget length"));
      }
      const std::uint64_t stored = decode_budget(candidate.budget_blob);
      // An eight-byte budget above the request is already filtered out by the candidate query; the
      // test here repeats that rule on the decoded number. Zero is never a valid stored budget.
      if (stored == 0 || stored > requested) {
        return std::unexpected(session_corrupt_row_failure(id, "invalid persisted mutant budget"));
      }
      return stored;
    }
    default: return std::unexpected(session_corrupt_row_failure(id, "invalid persisted mutant budget type"));
  }
}

// Takes the run's lock first and only then rewrites its row, because the candidate was read
// without the lock and may have changed since. It ends in a resume, in a fresh start with
// `candidate_changed`, or in a failure.
Outcome<ResumeAnswer> take_over(SessionStore& store, const core::RunFingerprint& fingerprint, std::uint64_t budget,
                                core::EffectId id, const std::string& run_id, std::span<const std::uint8_t> stored) {
  std::optional<SessionRunLock> acquired;
  // A run this store already holds is not locked a second time; `acquired` then stays empty and
  // nothing is inserted into the map later.
  if (!store.held_run_locks.contains(run_id)) {
    auto lock = session_acquire_run_lock(*store.sys, store.lock_directory, id, run_id, "claim resume run");
    if (!lock) {
      return std::unexpected(std::move(lock).error());
    }
    acquired.emplace(std::move(*lock));
  }
  const EncodedBudget requested = encode_budget(budget);
  // On every outcome but a resume, a lock taken here is released when
  // `acquired` goes; one held before stays held.
  auto transaction = begin_session_write(store);
  if (!transaction) {
    return std::unexpected(session_store_failure(id, "session.read", "re-read resume run", transaction.error()));
  }
  // Raises the stored budget to the requested one: a run stored with 500 and resumed with 1000
  // holds 1000 afterwards, so a later request for 500 no longer matches it. The stored bytes are
  // passed unchanged as ?4 for the comparison.
  auto updated = execute_bound(store.connection, k_budget_update,
                               {std::string_view(run_id), bytes(fingerprint), std::span(requested), stored});
  if (!updated) {
    abandon(*transaction);
    return std::unexpected(session_store_failure(id, "session.read", "re-read resume run", updated.error()));
  }
  // Taken right after the update, while that is still the last statement that could have changed
  // rows. One row means the candidate was still as read.
  const bool changed = store.connection.changes() == 1;
  if (auto committed = transaction->commit(); !committed) {
    abandon(*transaction);
    return std::unexpected(session_store_failure(id, "session.read", "re-read resume run", committed.error()));
  }
  // The update matched no row, so the commit changed nothing and the caller is told to start
  // afresh.
  if (!changed) {
    return fresh(core::FreshReason::candidate_changed);
  }
  if (acquired) {
    // The lock moves into the map only after the commit, so a run never counts as owned through a
    // takeover that failed.
    store.held_run_locks.insert_or_assign(run_id, std::move(*acquired));
  }
  return ResumeAnswer{run_id, std::nullopt};
}

// Runs when no candidate was found. It first refuses sessions of an older fingerprint schema, then
// explains the fresh start from what the `runs` table holds.
Outcome<ResumeAnswer> fresh_reason_from_history(SessionStore& store, const core::RunFingerprint& fingerprint,
                                                std::uint64_t budget, core::EffectId id) {
  {
    auto schema = store.connection.prepare(k_schema_query);
    // A failed prepare is carried over into `stepped`, so one check covers both the prepare and
    // the step.
    SqlResult<StepResult> stepped = schema ? schema->step() : std::unexpected(schema.error());
    if (!stepped) {
      return std::unexpected(session_store_failure(id, "session.read", "inspect resume schema", stepped.error()));
    }
    // No row means that no incomplete run with a fingerprint row exists, so there is no schema to
    // object to.
    if (*stepped == StepResult::Row) {
      if (schema->column_type(0) == ColumnType::Null) {
        return std::unexpected(session_corrupt_row_failure(id, "NULL fingerprint schema version"));
      }
      const std::int64_t version = schema->column_int64(0);
      // Only a lower version is refused. An equal or higher one goes on to the history query and
      // is answered with a reason.
      if (version < k_fingerprint_schema_version) {
        return std::unexpected(core::effect_failed_other_owned(
            id, "session.resume.incompatible",
            fmt::format("incomplete session uses fingerprint schema {}, expected {}; start a new session", version,
                        k_fingerprint_schema_version)));
      }
    }
  }
  const EncodedBudget requested = encode_budget(budget);
  auto history = prepare_bound(store.connection, k_history_query, {bytes(fingerprint), std::span(requested)});
  SqlResult<StepResult> stepped = history ? history->step() : std::unexpected(history.error());
  if (!stepped) {
    return std::unexpected(session_store_failure(id, "session.read", "inspect resume history", stepped.error()));
  }
  if (*stepped != StepResult::Row) {
    return std::unexpected(session_store_failure(id, "session.read", "inspect resume history",
                                                 SqliteError{SQLITE_ERROR, "history query returned no row"}));
  }
  // The order is also the priority, since the first column that is set wins. With 300 requested,
  // an incomplete run stored with 500 and a completed one of the same fingerprint, column 0 is 0
  // and column 1 is 1, so the answer is `budget_decreased`. Column 0 can be set only when a
  // fitting run appeared after the candidate query.
  constexpr core::FreshReason reasons[] = {
      core::FreshReason::candidate_changed,     core::FreshReason::budget_decreased,
      core::FreshReason::matching_run_complete, core::FreshReason::fingerprint_mismatch,
      core::FreshReason::no_incomplete_run,
  };
  for (int column = 0; column < 5; ++column) {
    if (history->column_int64(column) != 0) {
      return fresh(reasons[column]);
    }
  }
  // The last column is set by any run at all, so reaching this point means the `runs` table is
  // empty.
  return fresh(core::FreshReason::no_prior_run);
}

}  // namespace

// Writes the most significant byte first, which makes the blob comparisons in the queries agree
// with numeric order. 300 becomes six zero bytes, then 1 and 44: the byte at index 6 comes from a
// shift by 8, the one at index 7 from a shift by 0.
EncodedBudget encode_budget(std::uint64_t budget) {
  EncodedBudget encoded{};
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    encoded[i] = static_cast<std::uint8_t>(budget >> (8 * (7 - i)));
  }
  return encoded;
}

// The inverse of `encode_budget` for eight bytes: 1 and 44 at the end give 1 * 256 + 44 = 300. An
// empty span gives 0, and beyond eight bytes the leading ones are shifted out, so the length is
// for the caller to check.
std::uint64_t decode_budget(std::span<const std::uint8_t> encoded) {
  std::uint64_t value = 0;
  for (const std::uint8_t byte : encoded) {
    value = (value << 8) | byte;
  }
  return value;
}

Outcome<ResumeAnswer> session_find_resume_run(SessionStore& store, const core::RunFingerprint& fingerprint,
                                              std::uint64_t budget, core::EffectId id) {
  const EncodedBudget requested = encode_budget(budget);
  // Filled with copies of the columns, so that the query can go out of scope at the end of the
  // block, before `take_over` opens its write transaction.
  std::optional<ResumeCandidate> candidate;
  {
    auto query = prepare_bound(store.connection, k_candidate_query, {bytes(fingerprint), std::span(requested)});
    SqlResult<StepResult> stepped = query ? query->step() : std::unexpected(query.error());
    if (!stepped) {
      return std::unexpected(session_store_failure(id, "session.read", "load resume run", stepped.error()));
    }
    if (*stepped == StepResult::Row) {
      candidate.emplace();
      if (auto text = query->column_text(0)) {
        candidate->run_id.emplace(*text);
      }
      candidate->budget_type = query->column_type(1);
      const auto blob = query->column_blob(1);
      candidate->budget_blob.assign(blob.begin(), blob.end());
    }
  }
  if (!candidate) {
    return fresh_reason_from_history(store, fingerprint, budget, id);
  }
  // Tested only now because a NULL ID still means that a row matched; treating it as no candidate
  // would hide the corruption behind a fresh start.
  if (!candidate->run_id) {
    return std::unexpected(session_corrupt_row_failure(id, "NULL run ID"));
  }
  // Only the verdict matters here. The raw bytes, not the decoded number, go on to `take_over`,
  // whose update compares them with the stored ones.
  ZORBEK_TRY(check_candidate_budget(id, *candidate, budget));
  return take_over(store, fingerprint, budget, id, *candidate->run_id, candidate->budget_blob);
}

// ---- claim, lookup, finish ----------------------------------------------

Outcome<void> session_claim_run(SessionStore& store, std::string_view run_id, std::uint64_t budget,
                                const core::RunFingerprint& fingerprint, core::EffectId id) {
  // Holds a newly taken lock until the commit; it remains empty when the store already owns the
  // run.
  std::optional<SessionRunLock> acquired;
  if (!store.held_run_locks.contains(run_id)) {
    auto lock = session_acquire_run_lock(*store.sys, store.lock_directory, id, run_id, "claim new run");
    if (!lock) {
      return std::unexpected(std::move(lock).error());
    }
    acquired.emplace(std::move(*lock));
  }
  // Any failure from here releases a lock taken above (with `acquired`).
  auto transaction = begin_session_write(store);
  if (!transaction) {
    return std::unexpected(session_store_failure(id, "session.begin", "begin run transaction", transaction.error()));
  }
  const EncodedBudget encoded = encode_budget(budget);
  auto inserted = execute_bound(store.connection, k_insert_fingerprint,
                                {bytes(fingerprint), std::int64_t{k_fingerprint_schema_version}});
  // The run row is tried only when the fingerprint insert succeeded, and both share one failure
  // path that undoes the pair.
  if (inserted) {
    inserted = execute_bound(store.connection, k_insert_run, {run_id, bytes(fingerprint), std::span(encoded)});
  }
  if (!inserted) {
    abandon(*transaction);
    return std::unexpected(session_store_failure(id, "session.begin", "insert run", inserted.error()));
  }
  if (auto committed = transaction->commit(); !committed) {
    abandon(*transaction);
    return std::unexpected(session_store_failure(id, "session.commit", "commit run", committed.error()));
  }
  // Ownership is recorded last, so the operations that ask for it refuse the run until its row is
  // committed.
  if (acquired) {
    store.held_run_locks.insert_or_assign(std::string(run_id), std::move(*acquired));
  }
  return {};
}

// Takes a bare connection and returns plain SQLite errors, so the lookup can use it outside a
// transaction and the persist inside one, each with its own failure code.
SqlResult<MutantRows> session_count_mutant_rows(Connection& connection, std::string_view run_id,
                                                std::string_view mutant_id) {
  ZORBEK_TRY_ASSIGN(Statement statement, prepare_bound(connection, k_count_rows, {run_id, mutant_id}));
  ZORBEK_TRY_ASSIGN(StepResult stepped, statement.step());
  if (stepped != StepResult::Row) {
    return std::unexpected(SqliteError{SQLITE_ERROR, "row count query returned no row"});
  }
  MutantRows rows;
  rows.candidates = statement.column_int64(0);
  rows.results = statement.column_int64(1);
  // A NULL status leaves `rows.status` empty, whether the result row is absent or holds NULL; the
  // counts tell the two apart.
  if (auto status = statement.column_text(2)) {
    rows.status.emplace(*status);
  }
  return rows;
}

// Accepts just two shapes: nothing stored, which is a successful empty answer, or one candidate
// with one result and a known status.
Outcome<std::optional<core::StoredResult>> session_decode_status(core::EffectId id, std::string_view mutant_id,
                                                                 const MutantRows& rows) {
  if (rows.candidates == 0 && rows.results == 0 && !rows.status) {
    return std::nullopt;
  }
  if (rows.candidates == 1 && rows.results == 1 && rows.status) {
    const auto status = core::parse_mutation_status(*rows.status);
    if (!status) {
      return std::unexpected(session_corrupt_row_failure(id, "unknown mutation status"));
    }
    return core::StoredResult{std::string(mutant_id), *status};
  }
  // For example, a candidate without its result (1 and 0), or one of each with a NULL status.
  // Persist writes both rows in one transaction, so it never leaves such a state behind.
  return std::unexpected(session_corrupt_row_failure(id, "candidate and result rows are inconsistent"));
}

Outcome<std::optional<core::StoredResult>> session_lookup_run(SessionStore& store, std::string_view run_id,
                                                              std::string_view mutant_id, core::EffectId id) {
  ZORBEK_TRY(check_owner(store, id, run_id, "session.lookup.owner"));
  auto complete = read_complete_flag(store.connection, run_id);
  if (!complete) {
    return std::unexpected(session_store_failure(id, "session.read", "lookup run state", complete.error()));
  }
  // Refused here because `check_incomplete` lets a missing run pass.
  if (*complete == CompleteFlag::Missing) {
    return std::unexpected(session_lifecycle_failure(id, "session.lookup.state", "run does not exist"));
  }
  ZORBEK_TRY(check_incomplete(id, *complete, "session.lookup.complete", "completed run cannot be resumed"));
  auto rows = session_count_mutant_rows(store.connection, run_id, mutant_id);
  if (!rows) {
    return std::unexpected(session_store_failure(id, "session.read", "lookup stored result", rows.error()));
  }
  return session_decode_status(id, mutant_id, *rows);
}

// With `complete` false the run is marked finished but remains resumable. A failure at any step
// leaves the lock in the map, so the run is still owned and the finish can be tried again.
Outcome<void> session_finish_run(SessionStore& store, std::string_view run_id, bool complete, core::EffectId id) {
  ZORBEK_TRY(check_owner(store, id, run_id, "session.finish.owner"));
  auto transaction = begin_session_write(store);
  if (!transaction) {
    return std::unexpected(
        session_store_failure(id, "session.finish", "begin finish transaction", transaction.error()));
  }
  auto marked = execute_bound(store.connection, complete ? k_finish_complete : k_finish_incomplete, {run_id});
  if (!marked) {
    abandon(*transaction);
    return std::unexpected(session_store_failure(id, "session.finish", "mark run finished", marked.error()));
  }
  // Zero rows means that the run is absent or already complete, since the update requires
  // complete=0. That is an error even though the statement itself succeeded.
  if (store.connection.changes() != 1) {
    abandon(*transaction);
    return std::unexpected(session_database_failure(id, "session.finish.state", "mark run finished",
                                                    "run is missing or already finished"));
  }
  if (auto committed = transaction->commit(); !committed) {
    abandon(*transaction);
    return std::unexpected(session_store_failure(id, "session.commit", "commit run finish", committed.error()));
  }
  // Erasing the entry releases the lock, after the commit made the finish
  // durable.
  const auto held = store.held_run_locks.find(run_id);
  // The iterator is valid because `check_owner` found the same key at the start and nothing in
  // between removes it.
  store.held_run_locks.erase(held);
  return {};
}

// ---- persist -------------------------------------------------------------

namespace {

// These names are what the `termination_kind` column stores, so changing one makes new rows differ
// from those already written.
std::string_view termination_kind_name(core::ProcessTermination::Kind kind) {
  switch (kind) {
    case core::ProcessTermination::Kind::Exit: return "exit";
    case core::ProcessTermination::Kind::Timeout: return "timeout";
    case core::ProcessTermination::Kind::OutOfMemory: return "out_of_memory";
    case core::ProcessTermination::Kind::ProcessLimit: return "process_limit";
    case core::ProcessTermination::Kind::Cancelled: return "cancelled";
  }
  // Any kind not listed above is stored as cancelled.
  return "cancelled";
}

// The unsigned fields are converted before the insert is prepared, so a value out of range fails
// without touching the table.
SqlResult<void> insert_candidate(Connection& connection, const core::MutantResult& result) {
  const core::MutationCandidate& c = result.candidate;
  ZORBEK_TRY_ASSIGN(const std::int64_t sequence, signed_value(c.sequence));
  ZORBEK_TRY_ASSIGN(const std::int64_t span_start, signed_value(c.span.start));
  ZORBEK_TRY_ASSIGN(const std::int64_t span_length, signed_value(c.span.length));
  // An absent symbol is stored as NULL, which keeps it distinct from an empty one.
  const Value symbol = c.symbol ? Value(std::string_view(*c.symbol)) : Value(Null{});
  // The order follows ?1 to ?13 in `k_insert_candidate`. Line and column need no range check: the
  // braces compile only for types that convert to a signed 64-bit value without narrowing.
  return execute_bound(connection, k_insert_candidate,
                       {std::string_view(result.run_id), std::string_view(result.mutant_id), sequence,
                        std::string_view(c.path), span_start, span_length, std::string_view(c.original),
                        std::string_view(c.replacement), std::string_view(c.operator_name), std::int64_t{c.line},
                        std::int64_t{c.column}, symbol, std::string_view(c.file_hash)});
}

SqlResult<void> insert_result(Connection& connection, const core::MutantResult& result) {
  ZORBEK_TRY_ASSIGN(const std::int64_t elapsed_secs, signed_value(result.elapsed.secs));
  // The three output columns are filled together or left NULL together, so a NULL token means that
  // no output was recorded.
  Value token = Null{};
  Value retained = Null{};
  Value observed = Null{};
  if (result.output) {
    ZORBEK_TRY_ASSIGN(const std::int64_t kept, signed_value(result.output->retained));
    ZORBEK_TRY_ASSIGN(const std::int64_t seen, signed_value(result.output->observed));
    token = std::string_view(result.output->token);
    retained = kept;
    observed = seen;
  }
  // An exit code is stored only for a process that exited; for other endings the column is NULL,
  // so a leftover number is not mistaken for a real code.
  const bool exited = result.termination.kind == core::ProcessTermination::Kind::Exit;
  const Value exit_code = exited ? Value(std::int64_t{result.termination.exit_code}) : Value(Null{});
  return execute_bound(
      connection, k_insert_result,
      {std::string_view(result.run_id), std::string_view(result.mutant_id), core::mutation_status_name(result.status),
       elapsed_secs, std::int64_t{result.elapsed.nanos}, core::resource_mode_name(result.resource_mode), token,
       retained, observed, termination_kind_name(result.termination.kind), exit_code});
}

// Steps 3 to 9 of a persist, inside the open transaction.
Outcome<void> write_result_rows(Connection& connection, const core::MutantResult& result, core::EffectId id) {
  // The flag is read inside the write transaction, so the checks and the inserts that rely on them
  // belong to the same unit of work.
  auto complete = read_complete_flag(connection, result.run_id);
  if (!complete) {
    return std::unexpected(session_store_failure(id, "session.persist", "read run state", complete.error()));
  }
  // A missing run row goes on: the deferred foreign key fails the commit.
  ZORBEK_TRY(check_incomplete(id, *complete, "session.persist.complete", "completed run cannot accept results"));
  auto rows = session_count_mutant_rows(connection, result.run_id, result.mutant_id);
  if (!rows) {
    return std::unexpected(session_store_failure(id, "session.persist", "read existing result", rows.error()));
  }
  ZORBEK_TRY_ASSIGN(const std::optional<core::StoredResult> stored, session_decode_status(id, result.mutant_id, *rows));
  // A stored killed or survived status is final. Any other known status is inconclusive, and its
  // rows are deleted so that the new result can take their place.
  if (stored) {
    if (stored->status == core::MutationStatus::Killed || stored->status == core::MutationStatus::Survived) {
      return std::unexpected(
          session_lifecycle_failure(id, "session.duplicate_result", "determinate result cannot be replaced"));
    }
    for (const std::string_view statement : k_delete_mutant_rows) {
      auto deleted =
          execute_bound(connection, statement, {std::string_view(result.run_id), std::string_view(result.mutant_id)});
      if (!deleted) {
        return std::unexpected(
            session_store_failure(id, "session.persist", "replace inconclusive result", deleted.error()));
      }
    }
  }
  if (auto inserted = insert_candidate(connection, result); !inserted) {
    // A constraint failure on the candidate is reported as a duplicate result, other errors as a
    // plain persist failure. The primary code is compared because SQLite has several extended
    // codes for constraints.
    const bool constraint = inserted.error().primary_code() == SQLITE_CONSTRAINT;
    return std::unexpected(session_store_failure(id, constraint ? "session.duplicate_result" : "session.persist",
                                                 "insert candidate", inserted.error()));
  }
  if (auto inserted = insert_result(connection, result); !inserted) {
    return std::unexpected(session_store_failure(id, "session.persist", "insert result", inserted.error()));
  }
  for (const core::SessionDiagnostic& diagnostic : result.diagnostics) {
    // Checked one diagnostic at a time, so earlier ones may already be inserted when a mismatch
    // turns up; the caller's rollback takes them away with the other rows.
    if (diagnostic.mutant_id != result.mutant_id) {
      return std::unexpected(session_database_failure(id, "session.persist.diagnostic", "validate diagnostic",
                                                      "diagnostic mutant ID does not match result"));
    }
    auto inserted = execute_bound(
        connection, k_insert_diagnostic,
        {std::string_view(result.run_id), std::string_view(diagnostic.mutant_id), std::string_view(diagnostic.level),
         std::string_view(diagnostic.code), std::string_view(diagnostic.message)});
    if (!inserted) {
      return std::unexpected(session_store_failure(id, "session.persist", "insert diagnostic", inserted.error()));
    }
  }
  return {};
}

}  // namespace

// Stores the candidate, the result and its diagnostics as a whole or not at all. Replacing an
// inconclusive result is covered as well: if a later insert fails, the rollback brings the deleted
// rows back.
Outcome<void> session_persist_result(SessionStore& store, const core::MutantResult& result, core::EffectId id) {
  ZORBEK_TRY(check_owner(store, id, result.run_id, "session.persist.owner"));
  auto transaction = begin_session_write(store);
  if (!transaction) {
    return std::unexpected(
        session_store_failure(id, "session.persist", "begin result transaction", transaction.error()));
  }
  if (auto written = write_result_rows(store.connection, result, id); !written) {
    abandon(*transaction);
    return written;
  }
  // Deferred constraints are checked at this point, so a result for a missing run fails here
  // although its inserts succeeded.
  if (auto committed = transaction->commit(); !committed) {
    abandon(*transaction);
    return std::unexpected(session_store_failure(id, "session.commit", "commit mutant result", committed.error()));
  }
  return {};
}

}  // namespace zorbek::cli::session
