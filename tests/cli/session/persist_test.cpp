/*
 * Drives session_persist_result and checks what the candidates, results and diagnostics tables
 * hold afterwards. The fixture opens a store and claims run-a; a test then builds a sample result,
 * alters it, persists it and reads the tables back as text. The tests cover the stored form, the
 * encoding of absent fields, the replacement of an earlier result, and failures, where the rows
 * must be the same before and after the call.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cli/session/operations.hpp"
#include "session_fixture.hpp"

namespace zorbek::cli::session::testing {
namespace {

constexpr core::EffectId k_persist_effect{11};

class PersistTest : public SessionDbTest {
 protected:
  // The claim has to come before any persist, because a run the store does not own is refused with
  // session.persist.owner. A failed ASSERT here makes gtest skip the test body.
  void SetUp() override {
    store_.emplace(open_store());
    auto claimed = session_claim_run(*store_, "run-a", 100, fingerprint_of(4), k_persist_effect);
    ASSERT_TRUE(claimed);
  }

  // Every stored row of the run, one text per row, in a fixed order.
  std::vector<std::string> rows() {
    // The rows are marked c, r and d for their table, so one comparison of the list covers the
    // three of them. Nullable columns go through ifnull because joining text with NULL gives NULL
    // in SQLite, which would lose the text of the whole row. Diagnostics are sorted by id and not
    // by content, so the list also shows the order in which they were stored.
    std::vector<std::string> all;
    for (const char* query : {
             "SELECT 'c ' || mutant_id || ' ' || sequence || ' ' || path || ' ' || span_start || '+' || span_length "
             "|| ' ' || original || '>' || replacement || ' ' || operator || ' ' || line || ':' || column_number || "
             "' ' || ifnull(symbol, 'NULL') || ' ' || file_hash FROM candidates ORDER BY mutant_id",
             "SELECT 'r ' || mutant_id || ' ' || status || ' ' || elapsed_secs || '.' || elapsed_nanos || ' ' || "
             "resource_mode || ' ' || ifnull(output_token, 'NULL') || ' ' || ifnull(output_retained, 'NULL') || ' ' "
             "|| ifnull(output_observed, 'NULL') || ' ' || ifnull(termination_kind, 'NULL') || ' ' || "
             "ifnull(termination_exit_code, 'NULL') FROM results ORDER BY mutant_id",
             "SELECT 'd ' || mutant_id || ' ' || level || ' ' || code || ' ' || message FROM diagnostics ORDER BY id",
         }) {
      for (std::string& row : column(*store_, query)) {
        all.push_back(std::move(row));
      }
    }
    return all;
  }

  // Empty until SetUp has run. The tests dereference it without a check, which holds because they
  // do not start when SetUp fails.
  std::optional<SessionStore> store_;
};

TEST_F(PersistTest, AResultIsStoredWithItsCandidateAndDiagnosticsInOrder) {
  core::MutantResult result = sample_result("run-a", 1);
  // The sample already carries one diagnostic, test.note, so this makes two and gives the test an
  // order to check.
  result.diagnostics.push_back({result.mutant_id, "info", "test.second", "second"});
  ASSERT_TRUE(session_persist_result(*store_, result, k_persist_effect));
  const std::string m = result.mutant_id;
  // In the candidate row 10+2 is the start and length of the span, ==>!= is the original == and
  // the replacement != with > between them, and 3:7 is line and column. In the result row 2.500 is
  // 2 seconds and 500 nanoseconds, not two and a half seconds.
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "c " + m + " 1 pkg/mod.py 10+2 ==>!= compare_eq 3:7 f " + std::string(64, 'a'),
                        "r " + m + " killed 2.500 hard tok 5 9 exit 1",
                        "d " + m + " warning test.note first",
                        "d " + m + " info test.second second",
                    }));
  // The same connection would also see rows that are not committed yet, so the comparison above
  // cannot show that the transaction was ended.
  EXPECT_FALSE(store_->connection.in_transaction());
}

TEST_F(PersistTest, OptionalFieldsAndTerminationsAreEncoded) {
  struct Case {
    std::string name;
    core::ProcessTermination termination;
    core::ResourceMode mode;
    std::string expected;
  };
  // Only the exit carries a code, and -1 shows that its sign is kept. The other two kinds must
  // store NULL in the code column.
  const Case cases[] = {
      {"a negative exit code", core::ProcessTermination::exit(-1), core::ResourceMode::hard, "exit -1"},
      {"a cancelled process", core::ProcessTermination::of(core::ProcessTermination::Kind::Cancelled),
       core::ResourceMode::best_effort, "cancelled NULL"},
      {"a timeout", core::ProcessTermination::of(core::ProcessTermination::Kind::Timeout), core::ResourceMode::hard,
       "timeout NULL"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter gives each case its own mutant, so no case replaces the row of the one before.
    core::MutantResult result = sample_result("run-a", ++n, core::MutationStatus::NotRun);
    result.termination = c.termination;
    result.resource_mode = c.mode;
    // Without an output its token and both byte counts must be NULL together, which the query
    // joins to NULLNULLNULL.
    result.output.reset();
    result.candidate.symbol.reset();
    result.diagnostics.clear();
    ASSERT_TRUE(session_persist_result(*store_, result, k_persist_effect));
    const auto stored = column(*store_,
                               "SELECT resource_mode || ' ' || ifnull(output_token, 'NULL') || "
                               "ifnull(output_retained, 'NULL') || ifnull(output_observed, 'NULL') || ' ' || "
                               "termination_kind || ' ' || ifnull(termination_exit_code, 'NULL') FROM "
                               "results WHERE mutant_id='" +
                                   result.mutant_id + "'");
    const std::string mode = c.mode == core::ResourceMode::hard ? "hard" : "best_effort";
    EXPECT_EQ(stored, std::vector<std::string>{mode + " NULLNULLNULL " + c.expected});
    EXPECT_EQ(
        column(*store_, "SELECT ifnull(symbol, 'NULL') FROM candidates WHERE mutant_id='" + result.mutant_id + "'"),
        std::vector<std::string>{"NULL"});
  }
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM diagnostics"), 0);
}

TEST_F(PersistTest, AnInconclusiveResultIsReplacedAndPersistingItAgainAddsNoRow) {
  // A timeout is not determinate, so a later result for the same mutant may take its place.
  core::MutantResult timeout = sample_result("run-a", 1, core::MutationStatus::Timeout);
  // The replacement further down does not have this code, so finding only test.note afterwards
  // shows that old diagnostics are removed and not merged with the new ones.
  timeout.diagnostics.push_back({timeout.mutant_id, "warning", "old.code", "old"});
  ASSERT_TRUE(session_persist_result(*store_, timeout, k_persist_effect));
  // The same record again, as after a stop whose write still committed.
  ASSERT_TRUE(session_persist_result(*store_, timeout, k_persist_effect));
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM results"), 1);
  // Two and not four, because the second write also replaces the diagnostics of the first.
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM diagnostics"), 2);

  core::MutantResult survived = sample_result("run-a", 1, core::MutationStatus::Survived);
  survived.termination = core::ProcessTermination::exit(0);
  ASSERT_TRUE(session_persist_result(*store_, survived, k_persist_effect));
  // Taken before the refused write below and compared after it, to show that the refusal changed
  // no row.
  const auto after = rows();
  EXPECT_EQ(count(*store_, "SELECT count(*) FROM candidates"), 1);
  EXPECT_EQ(column(*store_, "SELECT status FROM results"), std::vector<std::string>{"survived"});
  EXPECT_EQ(column(*store_, "SELECT code FROM diagnostics"), std::vector<std::string>{"test.note"});

  // A determinate result is final, whatever comes next.
  auto replaced =
      session_persist_result(*store_, sample_result("run-a", 1, core::MutationStatus::Killed), k_persist_effect);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(failure_of(replaced.error()), (FailureText{"session.duplicate_result", "validate session lifecycle",
                                                       "determinate result cannot be replaced"}));
  EXPECT_EQ(rows(), after);
  auto lookup = session_lookup_run(*store_, "run-a", survived.mutant_id, k_persist_effect);
  ASSERT_TRUE(lookup);
  // The first star unwraps the expected value, the second the optional inside it, which is empty
  // for a mutant with no stored result.
  EXPECT_EQ(**lookup, (core::StoredResult{survived.mutant_id, core::MutationStatus::Survived}));
}

TEST_F(PersistTest, AFailedPersistStoresNothingOfTheMutant) {
  // This is 2^63 = 9223372036854775808, one more than a signed 64-bit SQLite integer can hold. The
  // cast comes before the addition so that the sum is done unsigned and does not overflow.
  constexpr auto too_big = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  struct Case {
    std::string name;
    // Alters the result before it is persisted, and does nothing where the database holds the
    // fault.
    std::function<void(core::MutantResult&)> spoil;
    // SQL that puts the fault into the database, or empty where the result itself carries it.
    std::string plant;
    FailureText expected;  // message compared by prefix
  };
  const std::vector<Case> cases = {
      {"a diagnostic of another mutant after a good one",
       [](core::MutantResult& r) {
         // Follows the sample's own valid diagnostic, so checking just the first entry of the list
         // would not be enough.
         r.diagnostics.push_back({mutant_id_of(99), "warning", "x", "y"});
       },
       "",
       {"session.persist.diagnostic", "validate diagnostic", "diagnostic mutant ID does not match result"}},
      {"a sequence above the signed range",
       [&](core::MutantResult& r) { r.candidate.sequence = too_big; },
       "",
       {"session.persist", "insert candidate", "value 9223372036854775808 is out of range"}},
      {"an observed byte count above the signed range",
       [&](core::MutantResult& r) { r.output->observed = too_big; },
       "",
       {"session.persist", "insert result", "value 9223372036854775808 is out of range"}},
      {"elapsed seconds above the signed range",
       [&](core::MutantResult& r) { r.elapsed.secs = too_big; },
       "",
       {"session.persist", "insert result", "value 9223372036854775808 is out of range"}},
      {"a candidate row left without its result",
       [](core::MutantResult&) {},
       "INSERT INTO candidates VALUES ('run-a', '" + mutant_id_of(1) +
           "', 1, 'p.py', 0, 1, 'a', 'b', 'op', 1, 0, NULL, 'h')",
       {"session.corrupt", "decode session row", "candidate and result rows are inconsistent"}},
      {"a run whose row says complete",
       [](core::MutantResult&) {},
       "UPDATE runs SET complete=1",
       {"session.persist.complete", "validate session lifecycle", "completed run cannot accept results"}},
      {"a run whose row is gone",
       [](core::MutantResult&) {},
       "DELETE FROM runs",
       {"session.commit", "commit mutant result", "FOREIGN KEY constraint failed"}},
  };
  // In the last case the missing run is reported by the commit and not by an insert, so there are
  // written rows to roll back.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Setting complete back to 0 matters after the case that sets it to 1, since the next persist
    // would otherwise be refused for that reason instead of its own.
    ASSERT_TRUE(
        store_->connection.execute("DELETE FROM diagnostics; DELETE FROM results; DELETE FROM candidates;"
                                   "UPDATE runs SET complete=0"));
    if (!c.plant.empty()) {
      ASSERT_TRUE(store_->connection.execute("PRAGMA foreign_keys=OFF"));
      ASSERT_TRUE(store_->connection.execute(c.plant));
      ASSERT_TRUE(store_->connection.execute("PRAGMA foreign_keys=ON"));
    }
    // Taken after the planting, so a planted candidate row belongs to the state that must be kept.
    const auto before = rows();
    core::MutantResult result = sample_result("run-a", 1, core::MutationStatus::Timeout);
    c.spoil(result);
    auto persisted = session_persist_result(*store_, result, k_persist_effect);
    ASSERT_FALSE(persisted);
    EXPECT_EQ(persisted.error().id, k_persist_effect);
    const FailureText failure = failure_of(persisted.error());
    EXPECT_EQ(failure.code, c.expected.code);
    EXPECT_EQ(failure.operation, c.expected.operation);
    EXPECT_TRUE(failure.message.starts_with(c.expected.message)) << failure.message;
    EXPECT_EQ(rows(), before);
    EXPECT_FALSE(store_->connection.in_transaction());
    // This plant removed the run row itself, which the reset at the top of the loop does not bring
    // back, so the run is claimed again.
    if (c.plant == "DELETE FROM runs") {
      ASSERT_TRUE(session_claim_run(*store_, "run-a", 100, fingerprint_of(4), k_persist_effect));
    }
  }
}

}  // namespace
}  // namespace zorbek::cli::session::testing
