#pragma once
// Containment of test processes. A run owns one `RunJob`: a run-wide control
// group named "zorbek-run-<pid>-<starttime>-<uuid8>" (or, for the portable
// backend, only a registry of process groups). Each test process gets one
// `ProcessJob`: a nested group "t-<key>" with the memory and process limits,
// and below it the leaf "leaf" into which the held child is placed before it
// is released to exec (under v1 in the memory and pids hierarchies; its
// freezer group carries no limit and holds the child itself). No cgroup
// namespace a test can make reaches the files of its limits: one it makes is
// rooted at the group it runs in.
//
// Backends, probed once per program in this order:
//   - cgroup v2 ("linux_cgroup_v2"): the nearest ancestor of our own group whose
//     subtree_control enables memory and pids and under which we may create
//     groups; memory.max, memory.swap.max 0, memory.oom.group 1, pids.max;
//     killed through cgroup.kill.
//   - cgroup v1 ("linux_cgroup_v1"): writable memory, pids and freezer
//     hierarchies; memory.limit_in_bytes (and memory.memsw.limit_in_bytes
//     equal to it where swap is accounted), pids.max; killed by freezing the
//     group, sending SIGKILL to every member through a pidfd, thawing, until
//     cgroup.procs is empty.
//   - portable ("portable", best effort): the child's own session and process
//     group, RLIMIT_DATA, killpg. Only used when the caller allows it.
// Each test process is, where the kernel lets us (probed once, see
// `probe_child_isolation`), the init of PID and mount namespaces of its own:
// the kernel then ends every process of a test when its first process ends
// or when we do, wherever in the cgroup tree it moved itself, and nothing of
// a test can name, signal or trace a process outside. Where it cannot, the
// containment above is all there is, and the sentinel (sentinel.hpp) ends
// what is left when we are killed.
// The process limit counts processes, not threads: the kernel's pids
// controller counts every task, so pids.max is only a net against a fork
// bomb, far above any real pool of threads (`task_cap`: 256 tasks per allowed
// process, at least 16384), and the processes listed in cgroup.procs are
// counted exactly on each poll (`process_limit_exceeded`) whose task count
// (pids.current) is past the limit, and once more when the root has ended.
// Either breach is the process limit: a test refused a task by the net, even
// a thread, no longer tells anything about the code under test. A pool of
// threads in one process is one process.
//
// Every limit written is read back; a mismatch is an error. A counter that
// cannot be read is an error, never an ordinary exit.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/spawn/spawn.hpp"

namespace zorbek::platform {

// The failure of a backend operation. `operation` is a fixed lowercase
// phrase; an operating-system failure carries its error number, a failure
// this layer detects itself carries a text of its own instead.
struct ResourceError {
  enum class Kind : std::uint8_t {
    OsCall,            // operation failed: error
    MissingProcessId,  // the child was already reaped
    BackendClosed,     // the run-wide group was terminated
    InvalidValue,      // a kernel file held something unreadable; `operation` names it
    Unavailable,       // no backend may be used; `detail` says why
  };
  Kind kind = Kind::OsCall;
  std::string operation;
  int error_number = 0;  // OsCall with an OS error
  std::string detail;    // OsCall without OS error, InvalidValue, Unavailable
  bool operator==(const ResourceError&) const = default;
};

ResourceError resource_os_error(std::string_view operation, int error_number);
ResourceError resource_own_error(std::string_view operation, std::string_view detail);

// OsCall: the operation, " failed: " and the error's text (the system's
// message, " (os error N)" for an OS error, or the own text alone);
// MissingProcessId: "spawned process did not expose a process id";
// BackendClosed: "run-wide hard resource backend is closed";
// InvalidValue: "invalid cgroup value: " and the name; Unavailable: the detail.
std::string resource_error_text(const ResourceError& error);

enum class JobMechanism : std::uint8_t { cgroup_v2, cgroup_v1, portable };

// "linux_cgroup_v2", "linux_cgroup_v1", "portable".
std::string_view job_mechanism_name(JobMechanism mechanism);
// False only for the portable backend.
inline bool job_mechanism_is_hard(JobMechanism mechanism) { return mechanism != JobMechanism::portable; }

struct JobLimits {
  std::uint64_t memory_bytes = 0;
  std::uint32_t max_processes = 0;
};

// The pids.max written for a process limit: the tasks it allows.
std::uint64_t task_cap(std::uint32_t max_processes);

// What a limit did to a group whose root has ended.
enum class LimitHit : std::uint8_t { none, memory, processes };

// The group of one test process. One owner at a time; its calls may block
// (they touch kernel files and wait up to 250 ms for a group to empty), so
// they belong on a blocking thread. Destroying it kills what is left in the
// group and removes the group; failures there are not reported (the run-wide
// termination removes whatever remains).
class ProcessJob {
 public:
  virtual ~ProcessJob() = default;
  // Makes a spawn request fit the backend: an own session (so a terminal's
  // Ctrl+C reaches only us), resource limits set in the child, and the run's
  // isolation.
  virtual void prepare(SpawnRequest& request) const = 0;
  // Places a held (not yet released) child in the group's leaf. Fails with
  // BackendClosed after the run-wide termination.
  [[nodiscard]] virtual std::expected<void, ResourceError> attach(pid_t pid) = 0;
  // Call after the root's exit is confirmed through its pidfd: OutOfMemory
  // when the group's oom-kill counter rose, else the process limit when the
  // task cap was hit, a poll saw more processes than allowed, or more are
  // left now. The portable backend always answers none.
  [[nodiscard]] virtual std::expected<LimitHit, ResourceError> classify() = 0;
  // Kills every process of the group; true when the group is then empty
  // (checked for up to 250 ms, every 10 ms). A second call only kills what
  // remains and checks again. For the portable backend the caller must keep
  // the group's leader unreaped until this has answered true, so that its
  // process group id cannot be reused meanwhile.
  [[nodiscard]] virtual std::expected<bool, ResourceError> terminate() = 0;
  // Whether the group is empty now, without killing anything.
  [[nodiscard]] virtual std::expected<bool, ResourceError> query_empty() = 0;
  // Whether the group holds more processes (not threads) than the limit
  // allows now (an init of ours is none of the test's); a breach is
  // remembered for `classify`. The portable backend, which has no count,
  // always answers false.
  [[nodiscard]] virtual std::expected<bool, ResourceError> process_limit_exceeded() = 0;
  // What the root's init counted left in its namespace when the root ended
  // (`HeldProcess::left_behind`), which the init's own end has ended since:
  // more than the limit allows is a breach for `classify`, as a poll's.
  virtual void note_left_behind(std::uint32_t processes) { (void)processes; }
};

// The run-wide state. Thread-safe: many test processes are prepared and
// attached at once.
class RunJob {
 public:
  virtual ~RunJob() = default;
  [[nodiscard]] virtual JobMechanism mechanism() const = 0;
  // How the run's test processes are held apart; the same for every one.
  [[nodiscard]] ChildIsolation isolation() const { return isolation_; }
  [[nodiscard]] virtual std::expected<std::unique_ptr<ProcessJob>, ResourceError> create_process_job(
      const JobLimits& limits) = 0;
  // Closes the backend (no more groups or attaches, even when this fails),
  // kills every process of the run and removes the groups. A later call after
  // a success does nothing; after a failure it tries again.
  [[nodiscard]] virtual std::expected<void, ResourceError> terminate() = 0;
  // The directories of the run-wide group, one per hierarchy (freezer first
  // for v1); empty for the portable backend. The sentinel is handed these.
  [[nodiscard]] virtual std::vector<std::string> group_directories() const = 0;
  // The portable backend's process groups are not under one directory: it
  // tells the sentinel of each as it is attached ("+<pgid>\n") and released
  // ("-<pgid>\n") on `watch` (a pipe; -1 stops the telling). The cgroup
  // backends need none of it.
  virtual void set_group_watch(int watch) { (void)watch; }

  // A check run before each new process group is made, outside every lock
  // of the backend: the sentinel keeps itself running through it. Its failure
  // refuses the group. An empty guard removes it.
  void set_spawn_guard(std::function<std::expected<void, ResourceError>()> guard);

 protected:
  explicit RunJob(ChildIsolation isolation = ChildIsolation::none) : isolation_(isolation) {}
  [[nodiscard]] std::expected<void, ResourceError> check_spawn_guard();

 private:
  ChildIsolation isolation_;
  std::mutex guard_lock_;
  std::function<std::expected<void, ResourceError>()> guard_;
};

// Where a hard backend may create its groups: the parent directories, one per
// hierarchy (v2: one; v1: freezer, memory, pids).
struct CgroupPlacement {
  JobMechanism mechanism = JobMechanism::cgroup_v2;
  std::vector<std::string> parents;
};

// Finds a placement, creating and removing a probe group to be sure. The
// first answer is kept for the life of the program; nullopt when no cgroup
// can be made (the portable backend is then the only one).
const std::optional<CgroupPlacement>& probe_cgroup_placement();

// Backends whose process jobs give every child `isolation`.
std::expected<std::shared_ptr<RunJob>, ResourceError> create_cgroup_run_job(
    const CgroupPlacement& placement, ChildIsolation isolation = ChildIsolation::none);
std::shared_ptr<RunJob> create_portable_run_job(ChildIsolation isolation = ChildIsolation::none);

// Why a run cannot have its hard limits here: the first half of the refusal,
// to which the command that refused adds what the user may do instead.
inline constexpr std::string_view k_no_cgroup_reason =
    "no cgroup can be created for the memory and process limits (cgroup v2 with the memory and pids controllers, "
    "or writable cgroup v1 memory, pids and freezer hierarchies)";

// Whether `create_run_job(allow_best_effort)` refuses with Unavailable: no
// placement (probed once, as there) and no allowance for the portable one.
[[nodiscard]] bool run_job_refused(bool allow_best_effort);

// The backend of a run: a hard one when the probe found a placement (stale
// run-wide groups left by dead runs are removed there first), else the
// portable one when `allow_best_effort` is set, else Unavailable before any
// group is made; its children get the strongest isolation found here.
std::expected<std::shared_ptr<RunJob>, ResourceError> create_run_job(bool allow_best_effort);

// Kills every process below the given run-wide group directories and removes
// them (the sentinel's and the stale sweep's work; also used by terminate).
[[nodiscard]] std::expected<void, ResourceError> kill_and_remove_groups(JobMechanism mechanism,
                                                                        const std::vector<std::string>& directories);

// Removes the run-wide groups under a placement whose owning process is gone;
// returns how many were removed.
std::size_t remove_stale_run_groups(const CgroupPlacement& placement);

}  // namespace zorbek::platform
