#include "cli/process/process_counts.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace zorbek::cli::process {

struct ProcessCounts::State {
  struct Tree {
    std::shared_ptr<platform::ProcessJob> job;
    std::function<void(Finding)> found;
  };
  mutable std::mutex mutex;
  std::map<std::uint64_t, Tree> trees;
  std::uint64_t next_id = 0;
  // The clock the ticks are armed on while any tree is counted.
  std::shared_ptr<wait::Clock> clock;
  wait::Subscription tick;
  // The number of the tick armed last: a tick that was already on its way
  // when its subscription was dropped finds another number and does nothing.
  std::uint64_t armed = 0;
  // The tick that came last, kept until the next one comes: by then its
  // timer is gone, and dropping it costs nothing.
  wait::Subscription spent;
};

ProcessCounts::ProcessCounts() : state_(std::make_shared<State>()) {}

// Under the state's lock.
void ProcessCounts::arm(const std::shared_ptr<State>& state) {
  const std::uint64_t number = ++state->armed;
  state->tick = state->clock->subscribe_at(wait::deadline_after(state->clock->now(), k_process_count_poll),
                                           [weak = std::weak_ptr<State>(state), number] { tick(weak, number); });
}

wait::Subscription ProcessCounts::watch(std::shared_ptr<wait::Clock> clock, std::shared_ptr<platform::ProcessJob> job,
                                        std::function<void(Finding)> found) {
  std::uint64_t id = 0;
  {
    const std::lock_guard hold(state_->mutex);
    id = state_->next_id++;
    state_->trees.emplace(id, State::Tree{std::move(job), std::move(found)});
    if (!state_->clock) {
      state_->clock = std::move(clock);
      arm(state_);
    }
  }
  return wait::Subscription([weak = std::weak_ptr<State>(state_), id] {
    auto state = weak.lock();
    if (!state) {
      return;
    }
    // Counts run under this lock: once it is ours, none of this tree runs.
    std::vector<wait::Subscription> dropped;
    {
      const std::lock_guard hold(state->mutex);
      state->trees.erase(id);
      if (state->trees.empty()) {
        dropped.push_back(std::move(state->tick));
        dropped.push_back(std::move(state->spent));
        state->clock.reset();
        ++state->armed;
      }
    }
  });
}

std::size_t ProcessCounts::watched() const {
  const std::lock_guard hold(state_->mutex);
  return state_->trees.size();
}

void ProcessCounts::tick(const std::weak_ptr<State>& weak, std::uint64_t number) {
  auto state = weak.lock();
  if (!state) {
    return;
  }
  std::vector<std::pair<std::function<void(Finding)>, Finding>> findings;
  {
    const std::lock_guard hold(state->mutex);
    if (number != state->armed || state->trees.empty() || !state->clock) {
      return;
    }
    for (auto tree = state->trees.begin(); tree != state->trees.end();) {
      auto exceeded = tree->second.job->process_limit_exceeded();
      if (exceeded && !*exceeded) {
        ++tree;
        continue;
      }
      findings.emplace_back(std::move(tree->second.found), std::move(exceeded));
      tree = state->trees.erase(tree);
    }
    state->spent = std::move(state->tick);
    if (state->trees.empty()) {
      state->clock.reset();
    } else {
      arm(state);
    }
  }
  for (auto& [found, finding] : findings) {
    if (found) {
      found(std::move(finding));
    }
  }
}

}  // namespace zorbek::cli::process
