// The children of this process that no spawner of ours started: those
// handed to us as a subreaper, which only a scan of /proc finds.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/spawn/spawn.hpp"
#include "platform/spawn/spawn_error.hpp"
#include "platform/spawn/spawned_children.hpp"

namespace zorbek::platform {

SpawnedChildren& spawned_children() {
  static auto* children = new SpawnedChildren;
  return *children;
}

void forget_spawned_child(pid_t pid) {
  auto& children = spawned_children();
  std::lock_guard hold(children.lock);
  children.live.erase(pid);
}

std::expected<void, int> become_child_subreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    return std::unexpected(errno);
  }
  return {};
}

std::expected<std::size_t, SpawnError> end_adopted_children() {
  auto& children = spawned_children();
  std::unique_lock spawning(children.spawning);
  std::lock_guard hold(children.lock);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) {
    return std::unexpected(os_error("cannot scan processes", errno));
  }
  const pid_t self = ::getpid();
  std::size_t alive = 0;
  while (auto* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long number = std::strtol(entry->d_name, &end, 10);
    if (number <= 0 || end == entry->d_name || *end != '\0') {
      continue;
    }
    const auto pid = static_cast<pid_t>(number);
    if (children.live.contains(pid)) {
      continue;
    }
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      continue;
    }
    char text[512];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) {
      continue;
    }
    text[n] = '\0';
    // The name may hold blanks and parentheses: the fields start after the
    // last ')'; then the state and the parent.
    const char* close = std::strrchr(text, ')');
    char state = 0;
    int parent = 0;
    if (close == nullptr || std::sscanf(close + 1, " %c %d", &state, &parent) != 2 || parent != self) {
      continue;
    }
    // Our child, not reaped, so its pid cannot be taken by another process
    // while we act on it.
    if (state != 'Z' && state != 'X') {
      ::kill(pid, SIGKILL);
      ++alive;
      continue;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG) != 0 && errno == EINTR) {
    }
  }
  ::closedir(proc);
  return alive;
}

}  // namespace zorbek::platform
