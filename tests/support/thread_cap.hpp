#pragma once
// Holds the test process at the tasks it has now, so that the next thread
// or process it tries to start fails as it does for a user whose process
// budget is used up: the process is moved into a cgroup v1 "pids" group of
// its own whose limit is its current task count. Needs root and a mounted
// pids hierarchy; `thread_cap_now` says why not otherwise, and the test
// skips.

#include <sys/types.h>

#include <expected>
#include <string>

namespace zorbek::testing {

class ThreadCap {
 public:
  ThreadCap(const ThreadCap&) = delete;
  ThreadCap& operator=(const ThreadCap&) = delete;
  ThreadCap(ThreadCap&& other) noexcept;
  ThreadCap& operator=(ThreadCap&&) = delete;
  // Moves the process back to the group it came from and removes the group.
  ~ThreadCap();

  // Lets `more` tasks beyond the current count start (0: none).
  void allow(int more) const;
  // Lifts the cap without leaving the group.
  void lift() const;

 private:
  friend std::expected<ThreadCap, std::string> thread_cap_now();
  ThreadCap(std::string group, std::string parent);

  std::string group_;
  std::string parent_;
};

// The cap, in force from its return on; or why it cannot be had here.
[[nodiscard]] std::expected<ThreadCap, std::string> thread_cap_now();

}  // namespace zorbek::testing
