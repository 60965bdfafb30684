#pragma once
// One timer for the process counts of every running tree of a run. A tree
// within its limit is counted every `k_process_count_poll` where the clock
// wakes (a read of its group's task counter, which blocks nothing); only a
// tree found past its limit, or a count that failed, is told. With one
// timer per tree, eight trees at once woke a thread of the runtime 400
// times a second, on the processors the tests run on; with one for all,
// 50 times.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "cli/wait/clock.hpp"
#include "cli/wait/subscription.hpp"
#include "platform/job/job.hpp"

namespace zorbek::cli::process {

// How often a running tree's processes are counted against the limit.
inline constexpr std::chrono::milliseconds k_process_count_poll{20};

class ProcessCounts {
 public:
  // Past the limit (true), or the count's failure.
  using Finding = std::expected<bool, platform::ResourceError>;

  ProcessCounts();
  ProcessCounts(const ProcessCounts&) = delete;
  ProcessCounts& operator=(const ProcessCounts&) = delete;

  // Counts `job` at each tick until a count finds the tree past its limit
  // or fails; `found` is then called once with that finding, where the clock
  // woke, outside every lock of this, and the tree is counted no more. The
  // ticks are armed on the clock of the tree that found none armed, and
  // stop when no tree is left. Once the subscription is dropped no count of
  // the tree runs any more: the job is the caller's again.
  [[nodiscard]] wait::Subscription watch(std::shared_ptr<wait::Clock> clock, std::shared_ptr<platform::ProcessJob> job,
                                         std::function<void(Finding)> found);

  // How many trees are counted now.
  [[nodiscard]] std::size_t watched() const;

 private:
  struct State;
  static void arm(const std::shared_ptr<State>& state);
  static void tick(const std::weak_ptr<State>& weak, std::uint64_t number);

  std::shared_ptr<State> state_;
};

}  // namespace zorbek::cli::process
