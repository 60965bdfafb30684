#pragma once
// The spawn of a test process into its group: the held spawn under the
// cancellations' gates, the child's word that it runs there, the attach,
// the release to exec and the exec's answer, each answer waited for on the
// loop against the test's deadline and stops.

#include <optional>

#include "cli/process/lifecycle_context.hpp"
#include "cli/process/process_request.hpp"
#include "cli/process/tree_end.hpp"
#include "platform/job/job.hpp"

namespace zorbek::cli::process::lifecycle {

// The spawn request with the process group it is to run in.
struct Supervision {
  platform::SpawnRequest command;
  platform::JobLimits limits;
  Job job;
};

// A stop that came while the child was still on its way to its program.
enum class EarlyStop { none, cancelled, deadline };

// The root child, running its program in its group.
struct Placed {
  Root root;
  // A memory limit too small for the child to reach its program ends it in
  // its group before exec: that is the test's out-of-memory end, not a
  // failure to spawn.
  bool start_out_of_memory = false;
  // Stopped before its program ran (the root is killed already): the
  // process ends as that stop, with no wait for its end.
  EarlyStop stopped = EarlyStop::none;
};

// The held spawn under the gates, the watch on its exit, the child's word
// that it runs in its groups, the attach to the group, then the release to
// exec and its answer. Both answers are waited for on the loop against the
// test's cancellation and deadline, which end a child still on its way to
// its program there (`Placed::stopped`). The tree is registered in `tree`
// from the spawn on; a failure after the spawn releases the group and the
// tree's lease.
asio::awaitable<Result<Placed>> spawn_into_group(const Context& ctx, const asio::any_io_executor& executor,
                                                 const ProcessRuntime& runtime, const TestProcessRequest& request,
                                                 Supervision& supervision, wait::Instant deadline,
                                                 std::optional<Lease>& tree);

}  // namespace zorbek::cli::process::lifecycle
