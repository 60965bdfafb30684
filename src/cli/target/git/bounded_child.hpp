#pragma once
// One `git` child from its start to its reap, within the limits of its
// query. Its two output streams, its exit, the query's bound and the
// command's stop are watched together on the calling (blocking) thread. At
// the bound or the stop the child's whole process group is killed and
// reaped; a child that ends by itself has what it left in its group killed
// before it is reaped. So nothing of `git` outlives its query, and until the
// child is reaped a teardown of the process (a second Ctrl+C, a fatal error,
// a stop by SIGTERM) kills the group as well.

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "cli/wait/subscription.hpp"
#include "platform/spawn/spawn.hpp"

namespace zorbek::cli::target::git {

// Subscribes `on_stop` to the command's stop (run once, on the stopping
// thread, or at once when the command is stopped already); dropping the
// subscription ends it. The callback only flags.
using GitStop = std::function<wait::Subscription(std::function<void()> on_stop)>;

// The longest one query may run when nothing shorter applies: the slowest
// honest query (a diff over a large tree) ends well within it.
inline constexpr std::chrono::milliseconds k_git_query_bound{60'000};

// How long each `git` query may run and what stops it early. The bound
// applies to each query on its own.
struct GitQueryLimits {
  std::chrono::milliseconds bound = k_git_query_bound;
  GitStop stop;  // empty: only the bound ends a query early
  // How long a killed child may take to end before it is given up on.
  std::chrono::milliseconds kill_grace = platform::k_default_kill_grace;
};

// How a bounded child ended.
struct BoundedChildOutcome {
  enum class End { exited, bound, stopped };
  End end = End::exited;
  platform::ExitStatus status;  // meaningful for `exited`
  std::string out;              // what it wrote before it ended or was killed
  std::string err;
};

// Starts `request` (in a session and process group of its own, whatever the
// request says) and waits for it within `limits`. A stop that came before
// the start starts nothing and ends `stopped`. The error is the system's text
// (start, release, wait, or a killed child that would not end).
[[nodiscard]] std::expected<BoundedChildOutcome, std::string> run_bounded_child(platform::ProcessSpawner& spawner,
                                                                                platform::SpawnRequest request,
                                                                                const GitQueryLimits& limits);

}  // namespace zorbek::cli::target::git
