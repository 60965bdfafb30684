#include "cli/entry/teardown.hpp"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "util/fatal.hpp"

namespace zorbek::cli::entry {
namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::function<void()>> actions;
};

// Never destroyed: teardowns may run while static destructors would.
Registry& registry() {
  static Registry* instance = new Registry();
  return *instance;
}

}  // namespace

TeardownRegistration& TeardownRegistration::operator=(TeardownRegistration&& other) noexcept {
  if (this != &other) {
    this->~TeardownRegistration();
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

TeardownRegistration::~TeardownRegistration() {
  if (id_ == 0) {
    return;
  }
  Registry& r = registry();
  std::unique_lock lock(r.mutex);
  r.actions.erase(id_);
  id_ = 0;
}

TeardownRegistration register_teardown(std::function<void()> action) {
  Registry& r = registry();
  std::lock_guard lock(r.mutex);
  const std::uint64_t id = r.next_id++;
  r.actions.emplace(id, std::move(action));
  return TeardownRegistration(id);
}

void run_teardowns() noexcept {
  Registry& r = registry();
  std::vector<std::function<void()>> due;
  {
    // Held only to take the actions out: they run unlocked, so one that
    // registers, removes or tears down in turn cannot deadlock.
    std::lock_guard lock(r.mutex);
    for (auto& [id, action] : r.actions) {
      due.push_back(std::move(action));
    }
    r.actions.clear();
  }
  for (auto& action : due) {
    action();
  }
}

void install_teardown_on_fatal_error() noexcept { util::set_fatal_exit_hook(&run_teardowns); }

}  // namespace zorbek::cli::entry
