#pragma once
// Work that must happen on every way out of the process, whatever ends it: a
// run registers the synchronous kill of its test processes here, so that an
// internal error, a second Ctrl+C or the normal end leaves none behind (the
// run's sentinel covers the ways out that run no code of ours, SIGKILL).
//
// `run_teardowns` runs every action registered at that moment, each at most
// once over the life of the process; a later call runs only what was
// registered since. Safe from any thread; an action may register, remove or
// run teardowns in turn. An action owns (or shares) what it touches: it may
// run after its registration's owner has begun to go away.

#include <cstdint>
#include <functional>

namespace zorbek::cli::entry {

class TeardownRegistration {
 public:
  TeardownRegistration() = default;
  explicit TeardownRegistration(std::uint64_t id) : id_(id) {}
  TeardownRegistration(TeardownRegistration&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  TeardownRegistration& operator=(TeardownRegistration&& other) noexcept;
  TeardownRegistration(const TeardownRegistration&) = delete;
  TeardownRegistration& operator=(const TeardownRegistration&) = delete;
  // Removes the action unless it already ran (or is running).
  ~TeardownRegistration();

 private:
  std::uint64_t id_ = 0;
};

// The action must not throw; it runs on whichever thread ends the process.
[[nodiscard]] TeardownRegistration register_teardown(std::function<void()> action);

void run_teardowns() noexcept;

// Makes `util::fatal_internal` run the teardowns before the process ends.
void install_teardown_on_fatal_error() noexcept;

}  // namespace zorbek::cli::entry
