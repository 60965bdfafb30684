// The run's last cleanup over a backend that records what it was asked.

#include "cli/process/finalization_cleanup.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace zorbek::cli::process {
namespace {

// Runs the finalization cleanup against a fake run-wide backend that counts its terminations and
// then succeeds, returns an error or throws. Each table row also says whether a removal callback
// is handed over and what it answers. The checks show that the two steps are independent: a
// termination that fails or throws still lets the removal run, and each failure lands in its own
// field of the outcome.
enum class Terminate { succeeds, fails, throws };

class RecordingRunJob final : public platform::RunJob {
 public:
  RecordingRunJob(platform::JobMechanism mechanism, Terminate behaviour)
      : mechanism_(mechanism), behaviour_(behaviour) {}
  platform::JobMechanism mechanism() const override { return mechanism_; }
  // Answers with an error, so a cleanup that tried to start a process here would get no job.
  std::expected<std::unique_ptr<platform::ProcessJob>, platform::ResourceError> create_process_job(
      const platform::JobLimits&) override {
    return std::unexpected(platform::resource_own_error("create", "not here"));
  }
  std::expected<void, platform::ResourceError> terminate() override {
    // Counted before the switch, so a call that goes on to fail or throw counts too; the rows
    // expecting 1 with those behaviours need this.
    ++terminations;
    switch (behaviour_) {
      case Terminate::succeeds: return {};
      case Terminate::fails:
        return std::unexpected(platform::resource_own_error("terminate run-wide group", "refused"));
      // Leaves by exception instead of through the expected result; the row with this behaviour
      // wants it reported as a backend error all the same.
      case Terminate::throws: throw std::runtime_error("boom");
    }
    // Each enumerator returns or throws above, so only a value outside the enum would get here.
    return {};
  }
  std::vector<std::string> group_directories() const override { return {}; }
  int terminations = 0;

 private:
  platform::JobMechanism mechanism_;
  Terminate behaviour_;
};

struct Case {
  const char* name;
  platform::JobMechanism mechanism;
  Terminate terminate;
  bool hand_over;                              // the finalization hands the worker copies over
  std::optional<std::string> removal_failure;  // what removing them answers
  // Expected calls of terminate(): 0 for the portable mechanism, 1 for the cgroup ones, however
  // the call ends.
  int terminations;
  bool backend_error;
};

TEST(FinalizationCleanupTask, TerminatesTheHardBackendAndRemovesWhatWasHandedOver) {
  using M = platform::JobMechanism;
  const Case cases[] = {
      {"portable backend: nothing to terminate", M::portable, Terminate::succeeds, true, std::nullopt, 0, false},
      {"hard backend terminated, copies removed", M::cgroup_v2, Terminate::succeeds, true, std::nullopt, 1, false},
      {"failed termination still removes", M::cgroup_v1, Terminate::fails, true, std::nullopt, 1, true},
      {"throwing termination still removes", M::cgroup_v2, Terminate::throws, true, std::nullopt, 1, true},
      {"copies kept: termination only", M::cgroup_v2, Terminate::succeeds, false, std::nullopt, 1, false},
      {"removal failure is reported", M::cgroup_v2, Terminate::succeeds, true, "cannot remove worker-1", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto backend = std::make_shared<RecordingRunJob>(c.mechanism, c.terminate);
    const ProcessRuntime runtime = process_runtime_new(backend, "unused");
    int removals = 0;
    // Left empty when the row hands nothing over; the task must then accept an empty callback and
    // report no cleanup error.
    WorkerRemoval removal;
    if (c.hand_over) {
      removal = [&removals, &c] {
        ++removals;
        return c.removal_failure;
      };
    }
    const FinalizationCleanupOutcome outcome = finalization_cleanup_task(runtime, removal);
    EXPECT_EQ(backend->terminations, c.terminations);
    EXPECT_EQ(removals, c.hand_over ? 1 : 0);
    EXPECT_EQ(outcome.backend_error.has_value(), c.backend_error);
    EXPECT_EQ(outcome.cleanup_error, c.removal_failure);
  }
}

// The table only checks that an error is present; this pins its text to the one
// resource_error_text gives.
TEST(FinalizationCleanupTask, FailedTerminationReadsAsTheResourceError) {
  auto backend = std::make_shared<RecordingRunJob>(platform::JobMechanism::cgroup_v2, Terminate::fails);
  const FinalizationCleanupOutcome outcome =
      finalization_cleanup_task(process_runtime_new(backend, "unused"), WorkerRemoval());
  ASSERT_TRUE(outcome.backend_error);
  EXPECT_EQ(*outcome.backend_error,
            platform::resource_error_text(platform::resource_own_error("terminate run-wide group", "refused")));
}

}  // namespace
}  // namespace zorbek::cli::process
