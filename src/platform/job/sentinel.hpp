#pragma once
// Linux has no "kill on close" for a group of processes, so a second process
// keeps watch: the sentinel, a re-exec of our own program with an internal
// marker, in its own session, ignoring SIGINT and SIGHUP, reading a pipe whose
// only write end we hold. When that pipe reaches its end (we exited, or were
// killed, even with SIGKILL) it kills every process of the run-wide groups and
// removes them; for the portable backend, whose groups the pipe announces one
// by one, it kills every process group still announced.
//
// A test can find the sentinel and kill it. So it is watched: before each new
// test process's group is made (the run job's spawn guard), a sentinel that
// has ended is reaped and a new one started in its place; when that fails the
// group is refused, and with it the run. Between the sentinel's death and the
// next test nothing stands in for it; the start-up sweep of the next run
// reclaims what a SIGKILL of ours leaves then.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fd/unique_fd.hpp"
#include "platform/job/job.hpp"
#include "platform/spawn/spawn.hpp"

namespace zorbek::platform {

// argv[1] of a sentinel process.
inline constexpr std::string_view k_sentinel_marker = "--zorbek-internal-run-sentinel";

class Sentinel {
 public:
  // Starts the sentinel for the run's groups. `program` is the absolute path
  // of an executable whose main hands its arguments to `sentinel_main` first
  // (our own program; /proc/self/exe read once at start). `run` must outlive
  // the sentinel: the portable backend tells it of its groups until the
  // sentinel is dropped.
  static std::expected<std::unique_ptr<Sentinel>, ResourceError> start(ProcessSpawner& spawner,
                                                                       const std::string& program, RunJob& run);
  // Closes the pipe and waits up to 2 s for the sentinel to finish.
  ~Sentinel();
  Sentinel(const Sentinel&) = delete;
  Sentinel& operator=(const Sentinel&) = delete;

  // The running sentinel's process id.
  [[nodiscard]] pid_t pid() const;

  struct State;

 private:
  explicit Sentinel(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs the sentinel when argv[1] is the marker (arguments: the marker, the
// mechanism name, then the group directories) and returns its exit code;
// nullopt for any other command line. Call it first in main.
std::optional<int> sentinel_main(int argc, char** argv);

}  // namespace zorbek::platform
