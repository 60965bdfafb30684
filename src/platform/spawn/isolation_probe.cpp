#include "platform/spawn/isolation_probe.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>

namespace zorbek::platform {

bool child_isolation_works(ChildIsolation isolation, const std::string& working_directory,
                           const std::string& covered_directory) {
  SpawnRequest probe;
  probe.program = "/";
  probe.argv = {"zorbek-isolation-probe"};
  probe.stdin_mode = StdinMode::null;
  probe.isolation = isolation;
  probe.working_directory = working_directory;
  probe.covered_directory = covered_directory;
  SystemProcessSpawner spawner;
  auto child = spawner.spawn_held(probe);
  if (!child) {
    return false;
  }
  auto released = (*child)->release();
  return !released && released.error().at_exec;
}

namespace {

// The probe's scratch folders, below TMPDIR (or /tmp), are named for the
// process that made them: "zorbek-probe-<pid>-XXXXXX". A probe killed before
// it removed its own leaves one behind, which a later probe removes.
constexpr std::string_view k_probe_prefix = "zorbek-probe-";
// A probe takes milliseconds; a folder this old whose maker is gone (in our
// view of the processes) is no probe's any more.
constexpr std::chrono::minutes k_probe_leftover_age{1};

std::string probe_parent() {
  const char* const tmpdir = std::getenv("TMPDIR");
  return tmpdir != nullptr && *tmpdir == '/' ? tmpdir : "/tmp";
}

// Removes the scratch folders whose makers are gone: their one empty folder,
// then themselves. Only empty folders are removed, so nothing in one that
// is not a probe's is lost.
void remove_leftover_scratch(const std::string& parent) {
  DIR* listing = ::opendir(parent.c_str());
  if (listing == nullptr) {
    return;
  }
  const auto now = std::chrono::system_clock::now();
  while (auto* entry = ::readdir(listing)) {
    const std::string_view name(entry->d_name);
    if (!name.starts_with(k_probe_prefix)) {
      continue;
    }
    const std::string rest(name.substr(k_probe_prefix.size()));
    char* end = nullptr;
    const long maker = std::strtol(rest.c_str(), &end, 10);
    if (maker <= 0 || end == rest.c_str() || *end != '-' || maker == ::getpid() ||
        ::kill(static_cast<pid_t>(maker), 0) == 0 || errno != ESRCH) {
      continue;
    }
    const std::string scratch = parent + "/" + std::string(name);
    struct stat info {};
    if (::lstat(scratch.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        now - std::chrono::system_clock::from_time_t(info.st_mtime) < k_probe_leftover_age) {
      continue;
    }
    ::rmdir((scratch + "/copy").c_str());
    ::rmdir(scratch.c_str());
  }
  ::closedir(listing);
}

// Whether `isolation` works with the whole view a test gets, tried on a
// scratch folder of our own: a kernel or container that makes the
// namespaces but refuses the cover would otherwise fail every test at its
// start. Without a scratch folder only the namespaces are tried, and the
// first test says what is refused.
bool isolation_works(ChildIsolation isolation) {
  const std::string parent = probe_parent();
  remove_leftover_scratch(parent);
  std::string scratch = parent + "/" + std::string(k_probe_prefix) + std::to_string(::getpid()) + "-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    return child_isolation_works(isolation, "", "");
  }
  const std::string copy = scratch + "/copy";
  bool works = false;
  if (::mkdir(copy.c_str(), 0700) == 0) {
    works = child_isolation_works(isolation, copy, scratch);
    ::rmdir(copy.c_str());
  }
  ::rmdir(scratch.c_str());
  return works;
}

}  // namespace

ChildIsolation find_child_isolation() {
  // Root needs no user namespace, and a container may refuse one while it
  // grants root the others; anyone else needs one.
  if (::geteuid() == 0 && isolation_works(ChildIsolation::own_namespaces)) {
    return ChildIsolation::own_namespaces;
  }
  return isolation_works(ChildIsolation::with_user_namespace) ? ChildIsolation::with_user_namespace
                                                              : ChildIsolation::none;
}

ChildIsolation probe_child_isolation() {
  static const ChildIsolation found = find_child_isolation();
  return found;
}

}  // namespace zorbek::platform
