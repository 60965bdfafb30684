#pragma once
// The end of a test's process tree: the root's exit as a wait, its kill and
// bounded reaps, the termination of its group and the check that it is
// empty, the classification of an exit, and the release of the group and
// the root on the blocking pool.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "cli/process/lifecycle_context.hpp"
#include "cli/process/process_error.hpp"
#include "platform/job/job.hpp"

namespace zorbek::cli::process::lifecycle {

// How often the check that a tree is empty looks again.
inline constexpr std::chrono::milliseconds k_quiescence_poll{10};

// The root's exit as a select branch: ready once the child has ended (seen
// through its pidfd, never reaped here); a failed look is ready too and
// carries the error.
class ExitBranch {
 public:
  using result_type = ExitResult;
  ExitBranch(platform::HeldProcess& child, std::shared_ptr<Descriptor> watch)
      : child_(&child), watch_(std::move(watch)) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() {
    auto seen = child_->peek_exit();
    if (!seen) {
      seen_ = std::unexpected(seen.error());
      return true;
    }
    if (seen->has_value()) {
      seen_ = **seen;
      return true;
    }
    return false;
  }
  [[nodiscard]] ExitResult take() { return std::move(*seen_); }
  [[nodiscard]] wait::Subscription subscribe(std::function<void()> wake) {
    watch_->async_wait(Descriptor::wait_read, [wake = std::move(wake)](const boost::system::error_code&) { wake(); });
    return wait::Subscription([watch = watch_] {
      boost::system::error_code ignored;
      watch->cancel(ignored);
    });
  }

 private:
  platform::HeldProcess* child_;
  std::shared_ptr<Descriptor> watch_;
  std::optional<ExitResult> seen_;
};

// The root child with the watch on its exit; both live on the lifecycle's
// strand.
struct Root {
  std::shared_ptr<platform::HeldProcess> child;
  std::shared_ptr<Descriptor> watch;
};

// Whether the root ended within `wait` (an exit seen together with the end
// of the wait counts as an exit); the error of a failed look.
asio::awaitable<std::expected<bool, platform::SpawnError>> wait_root_exit(const Context& ctx, Root& root,
                                                                          wait::Duration wait);

IoFailure spawn_failure(const platform::SpawnError& error);

// SIGKILL to the root alone; an ended (or reaped) root counts as killed.
std::optional<Failure> kill_root(const Context& ctx, Root& root, std::string_view operation);

using Job = std::shared_ptr<platform::ProcessJob>;

// A termination's answer as the lifecycle's result.
Result<bool> termination_result(const Context& ctx, const std::expected<bool, platform::ResourceError>& done);

asio::awaitable<Result<bool>> terminate_tree(const Context& ctx, const Job& job);

// Polls the group until it is empty, for at most the quiescence budget; false
// (not a failure) when the budget ran out first.
asio::awaitable<Result<bool>> verify_quiescence(const Context& ctx, const Job& job);

// Waits for the killed root to end: one bounded wait, then a direct kill and
// a second bounded wait.
asio::awaitable<Result<void>> reap_root(const Context& ctx, Root& root);

// Asks a root that is an init able to release its test's copy to end its
// test itself, and waits at most `init_end_wait` for its end. A root that
// cannot be asked, or does not answer in time (frozen, starved of memory),
// is left as it was.
asio::awaitable<void> let_init_end(const Context& ctx, Root& root);

// Ends a root that has not ended by itself and its whole tree, after its
// init, where it has one of ours, was given the chance to end it (above):
// whether the tree was then seen empty, or the failure (the fallback after a
// failed termination always fails).
asio::awaitable<Result<bool>> stop_process_tree(const Context& ctx, const Job& job, Root& root);

core::ProcessTermination classified(platform::LimitHit hit, const platform::ExitStatus& status);

using Released = std::expected<bool, platform::SpawnError>;

// On the blocking pool: reaps the root unless it is reaped, then drops the
// child and the group, whose destruction kills what is left and removes it.
// Whether the root is reaped.
Released release_now(Job job, std::shared_ptr<platform::HeldProcess> child);

// The answer of a release's trip as the lifecycle's result.
Result<bool> release_result(const Context& ctx, const std::expected<Released, std::string>& released);

// After the root ended by itself: its classification (with what its init
// counted left behind), then the end of what it left behind. Sets `quiescent`. A tree that the first end leaves empty
// (the common case) is released on the same trip, and `released` then holds
// what the release would have answered; otherwise the job and the root are
// handed back for the verification and the release that follow.
asio::awaitable<Result<core::ProcessTermination>> finish_exited(const Context& ctx, Job& job, Root& root,
                                                                const platform::ExitStatus& status, bool& quiescent,
                                                                std::optional<Result<bool>>& released);

// Reaps the root (it has ended, or was given its bounded waits) and drops the
// child and the group on the blocking pool: the group's destruction kills
// what is left and removes it. Nothing there blocks the event loop. Whether
// the root is reaped.
asio::awaitable<Result<bool>> release_supervisor(const Context& ctx, Job job, Root root);

// Ends a process that runs but cannot be supervised further (its output
// cannot be taken): the tree is stopped and the group released; the tree's
// lease stays unproven.
asio::awaitable<void> abandon_process(const Context& ctx, Job job, Root root);

}  // namespace zorbek::cli::process::lifecycle
