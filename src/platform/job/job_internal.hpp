#pragma once
// Shared pieces of the cgroup backends: kernel-file reads and writes, the
// member kill loop, group removal and the run-wide group's name.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/job/job.hpp"
#include "util/clock.hpp"

namespace zorbek::platform::job_detail {

inline constexpr std::chrono::milliseconds k_empty_check_budget{250};
inline constexpr std::chrono::milliseconds k_empty_check_interval{10};
// The pause between two rounds of the freeze-and-kill loop.
inline constexpr std::chrono::milliseconds k_kill_retry_interval{1};
// pids.max takes "max" for anything at or above the kernel's pid ceiling.
inline constexpr std::uint64_t k_pids_max_ceiling = 4194305;
// The group a test runs in, below the group that carries its limits in each
// hierarchy where it carries any. A cgroup namespace the test makes is rooted where it runs, so
// a cgroup file system it mounts reaches the leaf and what it makes below,
// never the files of its limits: a leaf's own limit only tightens them, the
// OOM killer acts on the settings of the group whose limit was hit, and a v2
// leaf has no controller at all (the group above enables none below it).
inline constexpr std::string_view k_test_leaf = "leaf";

std::string join_path(std::string_view directory, std::string_view name);

// Whole-file read of a small kernel file.
std::expected<std::string, ResourceError> read_file(const std::string& path, std::string_view operation);
// One write(2) of the whole text, as the kernel wants for control files.
std::expected<void, ResourceError> write_file(const std::string& path, std::string_view text,
                                              std::string_view operation);
bool file_exists(const std::string& path);

// The value of "key N" in a flat-keyed file (memory.events, pids.events,
// memory.oom_control); InvalidValue naming `file_name` when the key is missing
// or its value is not a number.
std::expected<std::uint64_t, ResourceError> keyed_counter(std::string_view text, std::string_view key,
                                                          std::string_view file_name);

// A counter file (pids.current) read again from its start through a
// descriptor kept open: a single-value kernel file answers each read from
// offset 0 afresh, so a poll costs one read and no open.
std::expected<std::uint64_t, ResourceError> reread_counter(int fd, std::string_view file_name);

// The pids listed in a cgroup.procs file. Opened anew on every read: the v1
// hierarchy keeps the list it built for an open file and answers a re-read
// of that file from it, so a kept descriptor would see old members.
std::expected<std::vector<pid_t>, ResourceError> read_procs(const std::string& directory);

// SIGKILL through a pidfd; a pid that is gone already is no failure.
std::expected<void, ResourceError> kill_pid(pid_t pid);

// The pause and the reading of time of the backends' poll loops: the real
// clock, shared for the life of the process.
const util::RetryClock& job_retry_clock();

// Polls cgroup.procs of `directory` until it is empty or the budget is spent
// on `clock`.
std::expected<bool, ResourceError> wait_group_empty(const std::string& directory,
                                                    const util::RetryClock& clock = job_retry_clock());

// Freeze, SIGKILL every member by pidfd, thaw, until cgroup.procs is empty or
// the budget is spent. `freeze` and `thaw` are the hierarchy's own writes
// (v1 freezer.state, v2 cgroup.freeze). While a group is frozen its members
// cannot exit on their own, so a pid read from cgroup.procs still names a
// member when its pidfd is opened.
std::expected<bool, ResourceError> freeze_kill_loop(const std::string& directory,
                                                    const std::function<std::expected<void, ResourceError>()>& freeze,
                                                    const std::function<std::expected<void, ResourceError>()>& thaw,
                                                    const util::RetryClock& clock = job_retry_clock());

// Sub-directories of a group, deepest first, the group itself last.
std::vector<std::string> groups_depth_first(const std::string& directory);

// rmdir of each directory (deepest first); a directory that is gone already is
// no failure.
std::expected<void, ResourceError> remove_groups(const std::string& directory);

// Field 22 of /proc/<pid>/stat (start time in clock ticks).
std::optional<std::uint64_t> process_start_time(pid_t pid);

// "zorbek-run-<pid>-<starttime>-<uuid8>" for this process.
std::expected<std::string, ResourceError> new_run_group_name();

// A run-wide group name's owner: pid and start time; nullopt for other names.
struct RunGroupOwner {
  pid_t pid = 0;
  std::uint64_t start_time = 0;
};
std::optional<RunGroupOwner> parse_run_group_name(std::string_view name);

// "t-" followed by a fresh random key.
std::expected<std::string, ResourceError> new_process_group_name();

// Our own cgroup path in a hierarchy: v2 when `controller` is empty, else the
// v1 line listing it. Read from /proc/self/cgroup.
std::optional<std::string> own_cgroup_path(std::string_view controller);
// Mount point of the v2 hierarchy, or of the v1 hierarchy carrying `controller`.
std::optional<std::string> cgroup_mount(std::string_view controller);

}  // namespace zorbek::platform::job_detail

namespace zorbek::platform::job_detail {

// What differs between the cgroup hierarchies. `dirs` are one group's
// directories, one per hierarchy, in placement order; the first hierarchy is
// the one whose cgroup.procs is read and whose freezer is used.
class CgroupFlavor {
 public:
  virtual ~CgroupFlavor() = default;
  [[nodiscard]] virtual JobMechanism mechanism() const = 0;
  [[nodiscard]] virtual std::expected<void, ResourceError> configure_run_group(
      const std::vector<std::string>& dirs) const = 0;
  // Whether a process group's directory of hierarchy `index` (in placement
  // order) carries a limit: the test then runs in a leaf below it there,
  // and in the group itself elsewhere.
  [[nodiscard]] virtual bool holds_limits(std::size_t index) const = 0;
  // What must be set on a new process group before a group is made below
  // it.
  [[nodiscard]] virtual std::expected<void, ResourceError> prepare_process_group(
      const std::vector<std::string>& dirs) const = 0;
  // Writes the limits and reads them back, once the leaf below is made: its
  // own kernel memory is charged to the group, and a limit written before
  // could refuse the leaf itself.
  [[nodiscard]] virtual std::expected<void, ResourceError> configure_process_group(const std::vector<std::string>& dirs,
                                                                                   const JobLimits& limits) const = 0;
  // What a limit did to the groups `dirs` and those below them.
  [[nodiscard]] virtual std::expected<LimitHit, ResourceError> read_limit_hit(
      const std::vector<std::string>& dirs) const = 0;
  // The group directory among `dirs` whose pids.current counts the group's
  // tasks (with those of its sub-groups).
  [[nodiscard]] virtual const std::string& pids_dir(const std::vector<std::string>& dirs) const = 0;
  // Kills the members of one group of the first hierarchy (not its
  // sub-groups); true when it emptied within the check budget.
  [[nodiscard]] virtual std::expected<bool, ResourceError> kill_group(const std::string& dir) const = 0;
  // Thaws one group of the first hierarchy that something froze (a test
  // that wrote its freezer, say): none of its members, nor of the groups
  // below it, can die while it stays frozen.
  [[nodiscard]] virtual std::expected<void, ResourceError> thaw_group(const std::string& dir) const = 0;
};

const CgroupFlavor& cgroup_v2_flavor();
const CgroupFlavor& cgroup_v1_flavor();
const CgroupFlavor& cgroup_flavor(JobMechanism mechanism);

std::optional<CgroupPlacement> probe_cgroup_v2();
std::optional<CgroupPlacement> probe_cgroup_v1();

// A memory limit at or above this is no limit ("max", or -1 for v1).
inline constexpr std::uint64_t k_memory_unlimited = std::uint64_t{1} << 62;
// The byte count rounded up to whole pages, as the kernel stores it.
std::uint64_t page_rounded(std::uint64_t bytes);
// "max" or the decimal value, for pids.max.
std::string pids_max_text(std::uint32_t max_processes);
// Reads back a limit file; a mismatch with `expected` is an InvalidValue.
std::expected<void, ResourceError> check_limit(const std::string& path, std::string_view expected,
                                               std::string_view name);

}  // namespace zorbek::platform::job_detail
