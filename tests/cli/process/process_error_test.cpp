// Process failures, their chains, the combination of termination and output,
// and the resource vocabulary.

#include "cli/process/process_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "cli/plan/plan_error.hpp"
#include "cli/process/process_outcome.hpp"
#include "cli/process/process_runtime.hpp"

namespace zorbek::cli::process {
namespace {

using core::EffectFailed;
using core::EffectId;
using core::RunError;

// Checks how process failures are built, worded and joined, and how a finished process's
// termination and output become one result. The failure builders take an effect id, a code, a
// context and often a path, and the tests compare both the stored parts and the rendered message.
// The remaining tests look at the counters and flags of a new runtime, which its copies share, and
// at the control record derived from its backend. Expected texts are written out in full, so a
// change of wording in the builders has to be made here too.
constexpr EffectId k_id{7};

TEST(ProcessErrorTest, ShapesAndRenderedMessages) {
  // Without a path the message is the context, a colon and the cause. With one, as in the next
  // case, the path stands between context and colon.
  auto wait = effect_failed_io(k_id, "process.wait", "wait for process", std::nullopt, io_failure_os(ECHILD));
  EXPECT_EQ(core::run_error_message(wait.failure), "wait for process: No child processes (os error 10)");
  auto created = effect_failed_io(k_id, "process.output.create", "create output directory", "/r/process",
                                  io_failure_own("denied"));
  EXPECT_EQ(core::run_error_message(created.failure), "create output directory /r/process: denied");
  auto pipe = effect_failed_io_owned_code(k_id, "process.stderr.read", "drain process pipe", std::nullopt,
                                          io_failure_own("broken"));
  EXPECT_EQ(core::run_error_code(pipe.failure), "process.stderr.read");
  // A resource error is stored as an Io failure: its own text becomes the message, and the context
  // stays in a separate field.
  auto classify = effect_failed_resource(k_id, "process.resource.classify", "classify process termination",
                                         platform::resource_os_error("read memory.events", ENOENT));
  EXPECT_EQ(classify, (EffectFailed{k_id, RunError{RunError::Io{"process.resource.classify",
                                                                "classify process termination", std::nullopt,
                                                                "read memory.events failed: No such file or "
                                                                "directory (os error 2)"}}}));

  // The operation, number and message are left empty, because the text for BackendClosed is a
  // fixed sentence that needs none of them.
  platform::ResourceError closed{platform::ResourceError::Kind::BackendClosed, {}, 0, {}};
  auto attach = effect_failed_attach(k_id, closed, std::nullopt);
  EXPECT_EQ(core::run_error_code(attach.failure), "process.resource.attach");
  EXPECT_EQ(core::run_error_message(attach.failure),
            "attach resource supervisor: run-wide hard resource backend is closed");
  auto with_cleanup = effect_failed_attach(k_id, closed, io_failure_own("timed out waiting for unattached child"));
  // Reads the stored message instead of the rendered one, so the "attach resource supervisor"
  // context is absent. The cleanup failure follows the first cause in the same string.
  EXPECT_EQ(std::get<RunError::Io>(with_cleanup.failure.value).message,
            "run-wide hard resource backend is closed; spawned-child cleanup failed: timed out waiting for "
            "unattached child");
}

TEST(ProcessErrorTest, SecondaryFailuresAppendOnlyTheirMessages) {
  auto primary = effect_failed_io(k_id, "process.wait", "wait for process", std::nullopt, io_failure_own("first"));
  // Has another effect id and code than the primary, so the checks below would notice if appending
  // carried over more than the message.
  auto io_secondary = effect_failed_io(EffectId{9}, "process.resource.terminate", "terminate supervised process tree",
                                       std::nullopt, io_failure_own("second"));
  append_secondary_failure(primary, k_context_cleanup_after_wait, io_secondary);
  append_secondary_failure(primary, k_context_supervisor_destruction,
                           core::effect_failed_other(k_id, "process.resource.owner", "resource owner is unavailable"));
  // WorkerMissing is neither an Io nor an Other failure, so a fixed phrase takes the place of its
  // own message.
  append_secondary_failure(primary, k_context_root_reap, EffectFailed{k_id, RunError{RunError::WorkerMissing{2}}});
  EXPECT_EQ(primary.id, k_id);
  EXPECT_EQ(core::run_error_code(primary.failure), "process.wait");
  // The primary is changed in place and grows with each call, so the secondary failures read in
  // the order they were appended.
  EXPECT_EQ(core::run_error_message(primary.failure),
            "wait for process: first; supervised cleanup after wait error failed: second; supervisor destruction "
            "failed: resource owner is unavailable; root reap failed: non-process cleanup failure");

  // The same append on an Other primary: the text is added to its message, and its code stays as
  // it was.
  auto other = core::effect_failed_other(k_id, "process.wait.timeout", "timed out reaping root after kill");
  append_secondary_failure(other, k_context_root_wait_also, io_secondary);
  EXPECT_EQ(other.failure, (RunError{RunError::Other{"process.wait.timeout",
                                                     "timed out reaping root after kill; root wait also failed: "
                                                     "second"}}));
}

// A termination failure is looked at first and hides whatever the output says. After that a
// capture gives a complete outcome, and an output failure is passed on, except for a mutant whose
// output merely timed out while closing.
TEST(ProcessOutcomeTest, FirstMatchWins) {
  using core::ProcessOutputState;
  using core::ProcessTermination;
  const core::OutputSpoolRef spooled{"tok", 5, 9};
  // Carries the token with zero counts; it is the output reference of the outcome when a close
  // timeout is accepted and no capture exists.
  const core::OutputSpoolRef fallback{"tok", 0, 0};
  // Differs from the write failure below by its code, k_output_close_timeout_code, which marks the
  // one output failure a mutant may survive.
  auto timeout = core::effect_failed_other(k_id, k_output_close_timeout_code,
                                           "timed out draining process output after termination");
  auto write =
      effect_failed_io(k_id, "process.output.write", "write output spool", std::nullopt, io_failure_own("disk full"));
  auto wait = effect_failed_io(k_id, "process.wait", "wait for process", std::nullopt, io_failure_own("x"));
  auto exit1 = ProcessTermination::exit(1);
  struct Case {
    const char* name;
    std::expected<ProcessTermination, EffectFailed> termination;
    std::expected<core::OutputSpoolRef, EffectFailed> output;
    // True for a mutant's run, false for the baseline. The two close timeout rows differ only in
    // this and in the result: an outcome with close_timed_out against the failure itself.
    bool mutant;
    std::expected<ProcessOutcome, EffectFailed> expected;
  };
  const Case cases[] = {
      {"finished capture", exit1, spooled, true, ProcessOutcome{spooled, exit1, ProcessOutputState::complete}},
      {"termination failure wins over a capture", std::unexpected(wait), spooled, true, std::unexpected(wait)},
      {"termination failure wins over an output failure", std::unexpected(wait), std::unexpected(write), true,
       std::unexpected(wait)},
      {"a mutant's close timeout is an output state", exit1, std::unexpected(timeout), true,
       ProcessOutcome{fallback, exit1, ProcessOutputState::close_timed_out}},
      {"the baseline's close timeout fails", exit1, std::unexpected(timeout), false, std::unexpected(timeout)},
      {"other output failures fail a mutant too", exit1, std::unexpected(write), true, std::unexpected(write)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(combine_process_outcome(c.termination, c.output, c.mutant, fallback), c.expected);
  }
}

TEST(ProcessRuntimeTest, AFreshRuntimeAndTheControlOfEachBackend) {
  auto runtime = process_runtime_new(platform::create_portable_run_job(), "/r/process");
  EXPECT_EQ(runtime.output_dir, "/r/process");
  EXPECT_EQ(runtime.live_supervised_trees->load(), 0u);
  EXPECT_EQ(runtime.live_output_captures->load(), 0u);
  EXPECT_FALSE(runtime.unproven_tree->load());
  EXPECT_FALSE(runtime.unproven_output->load());
  // Copying the runtime copies pointers to its counters, not the counters: one capture added
  // through the copy reads as 1 through the original. Code holding different copies depends on
  // this to see the same counts.
  auto copy = runtime;
  copy.live_output_captures->fetch_add(1);
  EXPECT_EQ(runtime.live_output_captures->load(), 1u);
  EXPECT_EQ(resource_control_for_backend(runtime),
            (core::ResourceControl{"portable", core::ResourceMode::best_effort}));
  // The hard backend is checked only where a cgroup can be made; elsewhere the test ends with the
  // portable checks above.
  if (const auto& placement = platform::probe_cgroup_placement()) {
    auto hard = platform::create_cgroup_run_job(*placement);
    ASSERT_TRUE(hard);
    auto control = resource_control_for_backend(process_runtime_new(*hard, "/r/process"));
    EXPECT_EQ(control.mode, core::ResourceMode::hard);
    EXPECT_EQ(control.mechanism, platform::job_mechanism_name(placement->mechanism));
  }
}

TEST(ProcessRuntimeTest, TheControlOfAnIsolatedBackendNamesItsContainmentAndItsView) {
  // Both kinds of isolation must give the same record, so whether a user namespace was needed does
  // not show in it.
  for (auto isolation : {platform::ChildIsolation::own_namespaces, platform::ChildIsolation::with_user_namespace}) {
    auto runtime = process_runtime_new(platform::create_portable_run_job(isolation), "/r/process");
    // Isolation fills the last two fields, which the plain portable record leaves at their
    // defaults. The mode stays best_effort, since namespaces do not make the limits hard.
    EXPECT_EQ(resource_control_for_backend(runtime),
              (core::ResourceControl{"portable", core::ResourceMode::best_effort, "pid_namespace", "own_copy"}));
  }
}

TEST(PlanResourceErrorTest, ShowsTheBackendTextAlone) {
  auto error =
      plan::plan_error_resource(platform::ResourceError{platform::ResourceError::Kind::BackendClosed, {}, 0, {}});
  EXPECT_EQ(error.kind, plan::PlanError::Kind::Resource);
  // The text stands without a context in front, unlike the attach failure made from the same
  // error, and the code is empty.
  EXPECT_EQ(error.display(), "run-wide hard resource backend is closed");
  EXPECT_EQ(error.code(), "");
}

}  // namespace
}  // namespace zorbek::cli::process
