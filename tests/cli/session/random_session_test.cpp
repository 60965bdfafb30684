// Random sequences of store operations, with the store dropped and reopened
// in between as an interrupted run would, checked against a small model
// after every step.

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "cli/session/operations.hpp"
#include "session_fixture.hpp"

namespace zorbek::cli::session::testing {
namespace {

// Claims and resumes share this budget and one fingerprint, so any unfinished run in the database
// is a match for a resume.
constexpr std::uint64_t k_budget = 100;

// The complete flag mirrors the run's row and outlives the store. The owned flag mirrors a lock
// held by the open store and is lost with it.
struct ModelRun {
  bool complete = false;
  bool owned = false;
};

struct Model {
  // The map below cannot tell which run is newest, because as text run-10 sorts before run-2.
  std::vector<std::string> runs_in_order;  // claim order
  std::map<std::string, ModelRun> runs;
  // The pair of run ID and mutant ID sorts as the ORDER BY in check_database does, so the lists
  // can be compared without sorting them again.
  std::map<std::pair<std::string, std::string>, core::MutationStatus> results;
};

// A stored status of this kind is final and a later persist is refused. Any other status may be
// overwritten.
bool determinate(core::MutationStatus status) {
  return status == core::MutationStatus::Killed || status == core::MutationStatus::Survived;
}

class RandomSessionTest : public SessionDbTest {
 protected:
  void check_database(SessionStore& store, const Model& model) {
    EXPECT_FALSE(store.connection.in_transaction());
    std::vector<std::string> expected;
    for (const auto& [key, status] : model.results) {
      expected.push_back(key.first + " " + key.second + " " + std::string(core::mutation_status_name(status)));
    }
    // The inner join drops a result whose candidate is missing, which leaves the list short. The
    // candidate count after it catches the reverse, a candidate without its result.
    EXPECT_EQ(column(store,
                     "SELECT r.run_id || ' ' || r.mutant_id || ' ' || r.status FROM results r JOIN "
                     "candidates c USING (run_id, mutant_id) ORDER BY r.run_id, r.mutant_id"),
              expected);
    EXPECT_EQ(count(store, "SELECT count(*) FROM candidates"), static_cast<std::int64_t>(model.results.size()));
    std::vector<std::string> runs;
    for (const auto& [id, run] : model.runs) {
      runs.push_back(id + (run.complete ? " 1" : " 0"));
    }
    EXPECT_EQ(column(store, "SELECT run_id || ' ' || complete FROM runs ORDER BY run_id"), runs);
    for (const auto& [id, run] : model.runs) {
      // Ownership is not a column of the run, so it is read from the locks the store holds.
      EXPECT_EQ(store.held_run_locks.contains(id), run.owned) << id;
    }
  }
};

TEST_F(RandomSessionTest, TheStoreAgreesWithAModelThroughInterruptions) {
  const core::RunFingerprint fingerprint = fingerprint_of(6);
  for (unsigned seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // The store of the previous seed was destroyed at the end of its loop pass, so no open
    // connection or lock is left when the directory goes.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    std::mt19937 random(seed);
    // Gives 0 to n - 1. The standard does not fix how the distribution maps its numbers, so a seed
    // repeats its sequence only with the same standard library.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
    Model model;
    std::optional<SessionStore> store(open_store());
    int next_run = 0;
    for (int step = 0; step < 60; ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      const core::EffectId id{static_cast<std::uint64_t>(step)};
      // Before the first claim the ID is none, a name that no claim uses, so persist, lookup and
      // finish are also tried on a run that does not exist.
      const std::string run_id =
          model.runs_in_order.empty()
              ? "none"
              : model.runs_in_order[static_cast<std::size_t>(pick(static_cast<int>(model.runs_in_order.size())))];
      // The contains test must come first, because operator[] would add a missing run to the model
      // and check_database would then expect a row for it.
      const bool owned = model.runs.contains(run_id) && model.runs[run_id].owned;
      // Persist has two of the seven numbers, so it comes up twice as often as each other action.
      switch (pick(7)) {
        case 0: {  // claim a new run
          const std::string fresh_id = "run-" + std::to_string(next_run++);
          ASSERT_TRUE(session_claim_run(*store, fresh_id, k_budget, fingerprint, id));
          model.runs_in_order.push_back(fresh_id);
          model.runs[fresh_id] = {false, true};
          break;
        }
        case 1: {  // resume
          auto found = session_find_resume_run(*store, fingerprint, k_budget, id);
          ASSERT_TRUE(found) << failure_of(found.error()).message;
          std::optional<std::string> newest;
          // Runs to the end without a break so that the latest unfinished run wins: with run-0 and
          // run-2 open and run-1 complete, newest is run-2.
          for (const std::string& r : model.runs_in_order) {
            if (!model.runs[r].complete) {
              newest = r;
            }
          }
          EXPECT_EQ(found->resumed_run_id, newest);
          if (newest) {
            model.runs[*newest].owned = true;
          } else {
            // One budget and one fingerprint leave two reasons to start fresh: no run at all, or
            // matching runs that are complete.
            EXPECT_EQ(found->fresh_reason,
                      model.runs.empty() ? core::FreshReason::no_prior_run : core::FreshReason::matching_run_complete);
          }
          break;
        }
        case 2:
        case 3: {  // persist
          const auto status = static_cast<core::MutationStatus>(pick(7));
          // Four mutants per run are few enough that the same one soon comes up again, which is
          // what reaches the replacing and refusing branches.
          const int mutant = pick(4);
          auto persisted = session_persist_result(*store, sample_result(run_id, mutant, status), id);
          const auto key = std::make_pair(run_id, mutant_id_of(mutant));
          const auto stored = model.results.find(key);
          // Ownership is tested first because its error wins: a run that is not owned gives
          // session.persist.owner even if the mutant already has a final result.
          if (!owned) {
            ASSERT_FALSE(persisted);
            EXPECT_EQ(failure_of(persisted.error()).code, "session.persist.owner");
          } else if (model.runs[run_id].complete) {
            ASSERT_FALSE(persisted);
          } else if (stored != model.results.end() && determinate(stored->second)) {
            ASSERT_FALSE(persisted);
            EXPECT_EQ(failure_of(persisted.error()).code, "session.duplicate_result");
          } else {
            ASSERT_TRUE(persisted) << failure_of(persisted.error()).message;
            model.results[key] = status;
          }
          break;
        }
        case 4: {  // lookup
          const int mutant = pick(4);
          auto found = session_lookup_run(*store, run_id, mutant_id_of(mutant), id);
          if (!owned) {
            ASSERT_FALSE(found);
            // Leaves just the switch, so the database is still checked after a refused lookup.
            break;
          }
          ASSERT_TRUE(found) << failure_of(found.error()).message;
          const auto stored = model.results.find({run_id, mutant_id_of(mutant)});
          if (stored == model.results.end()) {
            EXPECT_FALSE(found->has_value());
          } else {
            ASSERT_TRUE(found->has_value());
            EXPECT_EQ((*found)->status, stored->second);
          }
          break;
        }
        case 5: {  // finish
          const bool complete = pick(2) == 0;
          auto finished = session_finish_run(*store, run_id, complete, id);
          EXPECT_EQ(finished.has_value(), owned);
          if (owned) {
            // Finishing gives up the lock in both cases. With complete false the run stays open to
            // a later resume.
            model.runs[run_id] = {complete, false};
          }
          break;
        }
        default: {  // the process goes away and a new one opens the file
          // The reset cannot be left to emplace, which destroys the old store only after its
          // argument has been evaluated. The new store would then be opened while the old one
          // still held its locks.
          store.reset();
          store.emplace(open_store());
          for (auto& [name, run] : model.runs) {
            run.owned = false;
          }
          break;
        }
      }
      check_database(*store, model);
      if (::testing::Test::HasFatalFailure()) {
        return;
      }
    }
  }
}

}  // namespace
}  // namespace zorbek::cli::session::testing
