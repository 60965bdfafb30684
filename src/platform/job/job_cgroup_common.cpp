/*
 * Reads and writes the small text files through which the kernel exposes control groups and
 * processes, reporting failures as a ResourceError or as no value. Membership comes from
 * cgroup.procs; the kill loop freezes a group, signals its members through pidfds and thaws it,
 * and groups are removed children first. Run-wide group names carry the owner's pid and start
 * time, so that a name found later can be matched to a process. The last functions find our own
 * group and a hierarchy's mount point under /proc.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/fd/unique_fd.hpp"
#include "platform/job/job_internal.hpp"
#include "util/clock.hpp"
#include "util/decimal.hpp"
#include "util/uuid.hpp"

namespace zorbek::platform {

ResourceError resource_os_error(std::string_view operation, int error_number) {
  return ResourceError{ResourceError::Kind::OsCall, std::string(operation), error_number, {}};
}

ResourceError resource_own_error(std::string_view operation, std::string_view detail) {
  return ResourceError{ResourceError::Kind::OsCall, std::string(operation), 0, std::string(detail)};
}

std::string resource_error_text(const ResourceError& error) {
  switch (error.kind) {
    case ResourceError::Kind::OsCall:
      // Error number 0 marks a failure of our own, which has only a detail text. Operation "read
      // cgroup.procs" with error 2 gives "read cgroup.procs failed: No such file or directory (os
      // error 2)".
      if (error.error_number != 0) {
        return fmt::format("{} failed: {} (os error {})", error.operation, std::strerror(error.error_number),
                           error.error_number);
      }
      return fmt::format("{} failed: {}", error.operation, error.detail);
    case ResourceError::Kind::MissingProcessId: return "spawned process did not expose a process id";
    case ResourceError::Kind::BackendClosed: return "run-wide hard resource backend is closed";
    case ResourceError::Kind::InvalidValue: return "invalid cgroup value: " + error.operation;
    case ResourceError::Kind::Unavailable: return error.detail;
  }
  return error.detail;
}

std::string_view job_mechanism_name(JobMechanism mechanism) {
  switch (mechanism) {
    case JobMechanism::cgroup_v2: return "linux_cgroup_v2";
    case JobMechanism::cgroup_v1: return "linux_cgroup_v1";
    case JobMechanism::portable: return "portable";
  }
  return "portable";
}

}  // namespace zorbek::platform

namespace zorbek::platform::job_detail {
namespace {

// Gives at least one part, and an empty one wherever separators touch or end the text: "a:b:"
// split at ':' gives "a", "b" and "". The parts are views, so the text must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    auto at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) {
      return parts;
    }
    text.remove_prefix(at + 1);
  }
}

}  // namespace

std::string join_path(std::string_view directory, std::string_view name) {
  std::string path(directory);
  if (!path.ends_with('/')) {
    path += '/';
  }
  path += name;
  return path;
}

// Reads until a read returns 0 instead of asking for the size first, since files under /proc and
// in cgroups report no useful one. `operation` only labels the error.
std::expected<std::string, ResourceError> read_file(const std::string& path, std::string_view operation) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(resource_os_error(operation, errno));
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(resource_os_error(operation, errno));
    }
    if (n == 0) {
      return text;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Opened without O_CREAT, so the file must already be there. The text goes out in one write,
// because a kernel control file takes each write as a complete value; sending the rest after a
// short write would set a different value, so that is an error.
std::expected<void, ResourceError> write_file(const std::string& path, std::string_view text,
                                              std::string_view operation) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) {
    return std::unexpected(resource_os_error(operation, errno));
  }
  ssize_t n;
  do {
    n = ::write(fd.get(), text.data(), text.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    return std::unexpected(resource_os_error(operation, errno));
  }
  if (static_cast<std::size_t>(n) != text.size()) {
    return std::unexpected(resource_own_error(operation, "short write"));
  }
  return {};
}

bool file_exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The whole word before the first blank must match, so with key "oom_kill" the line
// "oom_kill_group 1" is passed over and "oom_kill 3" gives 3. A missing key and an unreadable
// number both end as InvalidValue naming file and key, so neither passes for a count of 0.
std::expected<std::uint64_t, ResourceError> keyed_counter(std::string_view text, std::string_view key,
                                                          std::string_view file_name) {
  for (auto line : split(text, '\n')) {
    auto blank = line.find(' ');
    if (blank == std::string_view::npos || line.substr(0, blank) != key) {
      continue;
    }
    if (auto value = util::parse_unsigned_decimal<std::uint64_t>(line.substr(blank + 1), util::PlusSign::Refused)) {
      return *value;
    }
    break;
  }
  return std::unexpected(ResourceError{ResourceError::Kind::InvalidValue, fmt::format("{} {}", file_name, key), 0, {}});
}

// Starts at offset 0 with pread, so the same open descriptor can be read again and again without
// seeking. A 64-bit value has at most 20 digits, so 64 bytes hold it with its newline; a text such
// as "max" is InvalidValue.
std::expected<std::uint64_t, ResourceError> reread_counter(int fd, std::string_view file_name) {
  char buffer[64];
  std::size_t size = 0;
  for (;;) {
    ssize_t n = ::pread(fd, buffer + size, sizeof buffer - size, static_cast<off_t>(size));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(resource_os_error(fmt::format("read {}", file_name), errno));
    }
    if (n == 0 || (size += static_cast<std::size_t>(n)) == sizeof buffer) {
      break;
    }
  }
  std::string_view text(buffer, size);
  while (text.ends_with('\n')) {
    text.remove_suffix(1);
  }
  auto value = util::parse_unsigned_decimal<std::uint64_t>(text, util::PlusSign::Refused);
  if (!value) {
    return std::unexpected(ResourceError{ResourceError::Kind::InvalidValue, std::string(file_name), 0, {}});
  }
  return *value;
}

std::expected<std::vector<pid_t>, ResourceError> read_procs(const std::string& directory) {
  auto text = read_file(join_path(directory, "cgroup.procs"), "read cgroup.procs");
  if (!text) {
    return std::unexpected(text.error());
  }
  std::vector<pid_t> pids;
  for (auto line : split(*text, '\n')) {
    // The newline after the last pid leaves an empty part when split, and an empty file gives one
    // empty part, hence an empty list.
    if (line.empty()) {
      continue;
    }
    auto pid = util::parse_unsigned_decimal<std::uint32_t>(line, util::PlusSign::Refused);
    // pidfd_open takes only positive numbers, and a value above INT32_MAX would not fit pid_t.
    if (!pid || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) {
      return std::unexpected(ResourceError{ResourceError::Kind::InvalidValue, "cgroup.procs", 0, {}});
    }
    pids.push_back(static_cast<pid_t>(*pid));
  }
  return pids;
}

// The pidfd pins the process, so between opening and signalling the number cannot come to mean
// another one. A process already gone, at either step, counts as killed.
std::expected<void, ResourceError> kill_pid(pid_t pid) {
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd.valid()) {
    if (errno == ESRCH) {
      return {};
    }
    return std::unexpected(resource_os_error("open process group member", errno));
  }
  if (::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
    return std::unexpected(resource_os_error("kill process group member", errno));
  }
  return {};
}

namespace {

// One try of the poll loops: whether cgroup.procs lists no member.
std::expected<bool, ResourceError> cgroup_procs_empty(const std::string& directory) {
  auto pids = read_procs(directory);
  if (!pids) {
    return std::unexpected(pids.error());
  }
  return pids->empty();
}

}  // namespace

std::expected<bool, ResourceError> wait_group_empty(const std::string& directory, const util::RetryClock& clock) {
  return util::poll_until(clock, k_empty_check_budget, k_empty_check_interval,
                          [&directory] { return cgroup_procs_empty(directory); });
}

// Freezing keeps members from forking or exiting between the listing and the signals, so no new
// child escapes a round. The result rests on cgroup.procs, not on the signals sent, because a
// signalled process leaves the group only after the thaw.
std::expected<bool, ResourceError> freeze_kill_loop(const std::string& directory,
                                                    const std::function<std::expected<void, ResourceError>()>& freeze,
                                                    const std::function<std::expected<void, ResourceError>()>& thaw,
                                                    const util::RetryClock& clock) {
  auto kill_frozen_members = [&]() -> std::expected<void, ResourceError> {
    if (auto frozen = freeze(); !frozen) {
      return std::unexpected(frozen.error());
    }
    // Read again while frozen: only these pids are sure to be members.
    auto members = read_procs(directory);
    std::optional<ResourceError> failure;
    if (!members) {
      failure = members.error();
    } else {
      for (pid_t pid : *members) {
        // One failed kill does not stop the others; the first failure is kept and returned after
        // the thaw, ahead of an error from the thaw itself.
        if (auto killed = kill_pid(pid); !killed && !failure) {
          failure = killed.error();
        }
      }
    }
    // Thawed in every case: a frozen member cannot die.
    auto thawed = thaw();
    if (failure) {
      return std::unexpected(*failure);
    }
    return thawed;
  };
  return util::poll_until(
      clock, k_empty_check_budget, k_kill_retry_interval, [&directory] { return cgroup_procs_empty(directory); },
      kill_frozen_members);
}

// Left undestroyed, the clock stays usable by objects torn down while the program exits.
const util::RetryClock& job_retry_clock() {
  static const util::RetryClock* clock = new util::RetryClock(util::real_retry_clock());  // never destroyed
  return *clock;
}

// A group R with A and B, and L below A, is collected as R, A, B, L and returned as L, B, A, R.
// The loop goes by index because push_back may move the vector's elements while it runs.
std::vector<std::string> groups_depth_first(const std::string& directory) {
  std::vector<std::string> order;
  std::vector<std::string> pending{directory};
  // Breadth-first collection reversed: every child comes before its parent.
  for (std::size_t i = 0; i < pending.size(); ++i) {
    order.push_back(pending[i]);
    // A cgroup directory's link count is two and one for each sub-group: a
    // group without any (a test's leaf, mostly) needs no listing of its many
    // files. A file system that keeps no such count says 1.
    struct stat status {};
    if (::stat(pending[i].c_str(), &status) == 0 && status.st_nlink == 2) {
      continue;
    }
    DIR* dir = ::opendir(pending[i].c_str());
    // A group that cannot be listed stays in the order, so its removal is still tried.
    if (dir == nullptr) {
      continue;
    }
    while (auto* entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      if (name == "." || name == ".." || entry->d_type != DT_DIR) {
        continue;
      }
      pending.push_back(join_path(pending[i], name));
    }
    ::closedir(dir);
  }
  std::reverse(order.begin(), order.end());
  return order;
}

// rmdir refuses a group that still has members or sub-groups, so its processes must be gone first.
// A group that is already missing counts as removed.
std::expected<void, ResourceError> remove_groups(const std::string& directory) {
  // Most groups have no sub-groups: one rmdir does, and the walk is only
  // needed when it is refused.
  if (::rmdir(directory.c_str()) == 0 || errno == ENOENT) {
    return {};
  }
  std::optional<ResourceError> failure;
  for (const auto& group : groups_depth_first(directory)) {
    // Goes on after a failure so that as much as possible is removed; only the first error is
    // returned.
    if (::rmdir(group.c_str()) != 0 && errno != ENOENT && !failure) {
      failure = resource_os_error("remove cgroup", errno);
    }
  }
  if (failure) {
    return std::unexpected(*failure);
  }
  return {};
}

// The start time is in clock ticks since boot. Together with the pid it identifies one process,
// since a reused pid comes with another start time.
std::optional<std::uint64_t> process_start_time(pid_t pid) {
  auto text = read_file(fmt::format("/proc/{}/stat", pid), "read process status");
  if (!text) {
    return std::nullopt;
  }
  // The command name may hold blanks and parentheses: fields start after the last ")".
  auto close = text->rfind(')');
  if (close == std::string::npos) {
    return std::nullopt;
  }
  auto fields = split(std::string_view(*text).substr(close + 2), ' ');
  // Field 3 (state) is fields[0]; field 22 (starttime) is fields[19].
  if (fields.size() < 20) {
    return std::nullopt;
  }
  return util::parse_unsigned_decimal<std::uint64_t>(fields[19], util::PlusSign::Refused);
}

std::expected<std::string, ResourceError> new_run_group_name() {
  auto start = process_start_time(::getpid());
  if (!start) {
    return std::unexpected(resource_own_error("read own start time", "unreadable /proc/self/stat"));
  }
  auto uuid = util::random_uuid_v4();
  if (!uuid) {
    return std::unexpected(resource_own_error("draw run group key", uuid.error()));
  }
  // The first 8 characters of a UUID come before its first '-', so the key adds no separator and
  // parse_run_group_name can split the name into exactly three parts.
  return fmt::format("zorbek-run-{}-{}-{}", ::getpid(), *start, uuid->substr(0, 8));
}

// Inverse of new_run_group_name: "zorbek-run-4711-98765-1a2b3c4d" gives pid 4711 and start time
// 98765. A name of another shape gives nullopt, so unrelated directories are not taken for run
// groups; of the key only the length is checked.
std::optional<RunGroupOwner> parse_run_group_name(std::string_view name) {
  constexpr std::string_view prefix = "zorbek-run-";
  if (!name.starts_with(prefix)) {
    return std::nullopt;
  }
  auto parts = split(name.substr(prefix.size()), '-');
  if (parts.size() != 3 || parts[2].size() != 8) {
    return std::nullopt;
  }
  auto pid = util::parse_unsigned_decimal<std::uint32_t>(parts[0], util::PlusSign::Refused);
  auto start = util::parse_unsigned_decimal<std::uint64_t>(parts[1], util::PlusSign::Refused);
  if (!pid || !start || *pid == 0 || *pid > static_cast<std::uint32_t>(INT32_MAX)) {
    return std::nullopt;
  }
  return RunGroupOwner{static_cast<pid_t>(*pid), *start};
}

std::expected<std::string, ResourceError> new_process_group_name() {
  auto uuid = util::random_uuid_v4();
  if (!uuid) {
    return std::unexpected(resource_own_error("draw process group key", uuid.error()));
  }
  return "t-" + *uuid;
}

// Lines read "id:controllers:path". An empty `controller` asks for the v2 line, which has id 0 and
// no controllers: "0::/a" gives "/a". Otherwise the v1 line whose comma-separated list holds the
// name is taken: for "memory", "5:memory:/a:b" is cut at 1 + 6 + 2 = 9, leaving "/a:b". An
// unreadable file gives nullopt, as no match does.
std::optional<std::string> own_cgroup_path(std::string_view controller) {
  auto text = read_file("/proc/self/cgroup", "read own cgroup");
  if (!text) {
    return std::nullopt;
  }
  for (auto line : split(*text, '\n')) {
    auto fields = split(line, ':');
    if (fields.size() < 3) {
      continue;
    }
    // The path itself may hold ':'; it is everything after the second one.
    auto path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (controller.empty()) {
      if (fields[0] == "0" && fields[1].empty()) {
        return std::string(path);
      }
      continue;
    }
    for (auto name : split(fields[1], ',')) {
      if (name == controller) {
        return std::string(path);
      }
    }
  }
  return std::nullopt;
}

// The fields used are mount point, type and options. An empty `controller` asks for the v2 mount;
// a v1 hierarchy names its controllers among the mount options, so "rw,memory" matches "memory".
// The first matching line wins.
std::optional<std::string> cgroup_mount(std::string_view controller) {
  auto text = read_file("/proc/self/mounts", "read mounts");
  if (!text) {
    return std::nullopt;
  }
  for (auto line : split(*text, '\n')) {
    auto fields = split(line, ' ');
    if (fields.size() < 4) {
      continue;
    }
    if (controller.empty()) {
      if (fields[2] == "cgroup2") {
        return std::string(fields[1]);
      }
      continue;
    }
    if (fields[2] != "cgroup") {
      continue;
    }
    for (auto option : split(fields[3], ',')) {
      if (option == controller) {
        return std::string(fields[1]);
      }
    }
  }
  return std::nullopt;
}

}  // namespace zorbek::platform::job_detail
