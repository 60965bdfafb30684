/*
 * Caps the tasks of this process through the files of the cgroup v1 pids hierarchy. thread_cap_now
 * finds the mount and the group the process is in, makes a new group, moves the process there and
 * then sets the limit. The ThreadCap it returns can change the limit and undoes the move when
 * destroyed.
 */
#include "support/thread_cap.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <tuple>
#include <utility>

namespace zorbek::testing {
namespace {

// The mount point of the v1 pids hierarchy, or empty.
std::string pids_mount() {
  std::ifstream mounts("/proc/self/mounts");
  std::string line;
  while (std::getline(mounts, line)) {
    std::istringstream fields(line);
    std::string device;
    std::string point;
    std::string type;
    std::string options;
    // In "cgroup /mnt/pids cgroup rw,pids 0 0" the third field is the type and the fourth the
    // options, where a v1 mount lists its controllers. The v2 type is "cgroup2" and does not
    // match.
    fields >> device >> point >> type >> options;
    if (type != "cgroup") {
      continue;
    }
    std::istringstream list(options);
    std::string option;
    while (std::getline(list, option, ',')) {
      if (option == "pids") {
        return point;
      }
    }
  }
  return {};
}

// The process's own group in the pids hierarchy, relative to its mount.
std::string own_pids_group() {
  std::ifstream groups("/proc/self/cgroup");
  std::string line;
  while (std::getline(groups, line)) {
    // A line such as "4:pids:/user/a" holds an id, controllers and a path. With no first colon,
    // npos + 1 wraps to 0, so the second search is still valid and the check below skips the line.
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) {
      continue;
    }
    std::istringstream list(line.substr(first + 1, second - first - 1));
    std::string controller;
    while (std::getline(list, controller, ',')) {
      if (controller == "pids") {
        return line.substr(second + 1);
      }
    }
  }
  return {};
}

bool write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  // The kernel judges a value only when it is written, so the buffer must be flushed before the
  // stream state can tell success.
  out.flush();
  return static_cast<bool>(out);
}

int read_number(const std::string& path) {
  std::ifstream in(path);
  int value = -1;
  in >> value;
  return value;
}

}  // namespace

ThreadCap::ThreadCap(std::string group, std::string parent) : group_(std::move(group)), parent_(std::move(parent)) {}

// The source is left with an empty group, which its destructor takes as nothing to undo; otherwise
// it would end the cap the new object holds.
ThreadCap::ThreadCap(ThreadCap&& other) noexcept
    : group_(std::exchange(other.group_, {})), parent_(std::exchange(other.parent_, {})) {}

ThreadCap::~ThreadCap() {
  if (group_.empty()) {
    return;
  }
  lift();
  // The process must leave before the rmdir, since a cgroup that still holds tasks cannot be
  // removed.
  std::ignore = write_text(parent_ + "/cgroup.procs", std::to_string(::getpid()));
  ::rmdir(group_.c_str());
}

void ThreadCap::allow(int more) const {
  // The count covers threads as well as processes: with 3 running, allow(2) sets the limit to 5.
  const int current = read_number(group_ + "/pids.current");
  std::ignore = write_text(group_ + "/pids.max", std::to_string(current + more));
}

void ThreadCap::lift() const { std::ignore = write_text(group_ + "/pids.max", "max"); }

std::expected<ThreadCap, std::string> thread_cap_now() {
  if (::geteuid() != 0) {
    return std::unexpected(std::string("a pids cgroup needs root"));
  }
  const std::string mount = pids_mount();
  if (mount.empty()) {
    return std::unexpected(std::string("no cgroup v1 pids hierarchy is mounted"));
  }
  const std::string parent = mount + own_pids_group();
  const std::string group = mount + "/zorbek-test-thread-cap-" + std::to_string(::getpid());
  // The name carries the pid, so a group left behind by an earlier process with the same pid is
  // used again.
  if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected("cannot make " + group + ": " + std::strerror(errno));
  }
  // Built before the process moves, so a failure to enter also removes the group on return.
  ThreadCap cap(group, parent);
  if (!write_text(group + "/cgroup.procs", std::to_string(::getpid()))) {
    return std::unexpected("cannot enter " + group);
  }
  // Must follow the move: the limit is taken from the group's own count, which includes this
  // process only once it has entered.
  cap.allow(0);
  return cap;
}

}  // namespace zorbek::testing
