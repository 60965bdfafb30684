#include "platform/watch/change_tracker.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <tuple>

namespace zorbek::platform {
namespace {

// Opening for writing is not reported by itself, but its close is: a file
// mapped for writing is reported once its last mapping and descriptor go,
// which is after the last write through them (a descriptor parked in a
// socket that no process holds goes when the kernel collects the socket).
// Opens are watched only where asked (`WatchOpens::yes`): the kernel
// reports them whatever the mode, so a reader's every open costs an event.
constexpr std::uint32_t k_watched_events = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                           IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void add_event(TrackedLog& log, std::uint64_t key, TrackedChange change, const char* name) {
  log.events.push_back(TrackedEvent{key, change, std::string(name)});
}

}  // namespace

IoResult<ChangeTracker> ChangeTracker::open(std::size_t watch_limit) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(IoError::os(errno));
  }
  return ChangeTracker(UniqueFd(fd), watch_limit);
}

IoResult<void> ChangeTracker::watch(int fd, std::uint64_t key, WatchOpens opens) {
  const auto previous = watch_of_.find(key);
  if (previous == watch_of_.end() && key_of_.size() >= limit_) {
    return std::unexpected(IoError::os(ENOSPC));
  }
  // The descriptor's own link in /proc names the entry it was opened on,
  // whatever has been renamed since; it is the only name followed.
  const int wd = ::inotify_add_watch(fd_.get(), descriptor_path(fd).c_str(),
                                     k_watched_events | (opens == WatchOpens::yes ? IN_OPEN : 0));
  if (wd < 0) {
    return std::unexpected(IoError::os(errno));
  }
  if (previous != watch_of_.end() && previous->second != wd) {
    // The key named another entry: that watch goes, and its end is not news.
    std::ignore = ::inotify_rm_watch(fd_.get(), previous->second);
    key_of_.erase(previous->second);
  }
  if (const auto other = key_of_.find(wd); other != key_of_.end() && other->second != key) {
    watch_of_.erase(other->second);
  }
  key_of_[wd] = key;
  watch_of_[key] = wd;
  return {};
}

IoResult<void> ChangeTracker::watch_at(int parent, const std::string& name, std::uint64_t key, WatchOpens opens) {
  const int fd = ::openat(parent, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(IoError::os(errno));
  }
  const UniqueFd held(fd);
  return watch(fd, key, opens);
}

IoResult<bool> ChangeTracker::reports_flag_changes(int directory) {
  const std::string name = ".flag-probe-" + std::to_string(::getpid());
  const int file = ::openat(directory, name.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (file < 0) {
    return std::unexpected(IoError::os(errno));
  }
  const UniqueFd held(file);
  struct Removed {
    int directory;
    const std::string& name;
    ~Removed() { std::ignore = ::unlinkat(directory, name.c_str(), 0); }
  } removed{directory, name};
  int flags = 0;
  if (::ioctl(file, FS_IOC_GETFLAGS, &flags) != 0) {
    // A file system that keeps no flags: none can change. Any other
    // failure tells nothing, which counts as unreported.
    return errno == ENOTTY || errno == EOPNOTSUPP;
  }
  auto tracker = open(1);
  if (!tracker) {
    return std::unexpected(tracker.error());
  }
  if (auto watched = tracker->watch(directory, 0); !watched) {
    return std::unexpected(watched.error());
  }
  flags ^= FS_NODUMP_FL;
  if (::ioctl(file, FS_IOC_SETFLAGS, &flags) != 0) {
    return false;
  }
  const TrackedLog log = tracker->read();
  if (log.lost) {
    return std::unexpected(IoError::os(EIO));
  }
  return std::any_of(log.events.begin(), log.events.end(), [&](const TrackedEvent& event) {
    return event.change == TrackedChange::Attributes && event.name == name;
  });
}

void ChangeTracker::forget(std::uint64_t key) {
  const auto found = watch_of_.find(key);
  if (found == watch_of_.end()) {
    return;
  }
  std::ignore = ::inotify_rm_watch(fd_.get(), found->second);
  key_of_.erase(found->second);
  watch_of_.erase(found);
}

TrackedLog ChangeTracker::read() {
  TrackedLog log;
  alignas(inotify_event) char buffer[65'536];
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN) {
        log.lost = true;
      }
      break;
    }
    if (got == 0) {
      log.lost = true;
      break;
    }
    decode(buffer, static_cast<std::size_t>(got), log);
  }
  return log;
}

void ChangeTracker::decode(const char* at, std::size_t size, TrackedLog& log) {
  std::size_t offset = 0;
  while (offset + sizeof(inotify_event) <= size) {
    inotify_event event;
    std::memcpy(&event, at + offset, sizeof event);
    const char* name = event.len > 0 ? at + offset + sizeof(inotify_event) : "";
    offset += sizeof(inotify_event) + event.len;
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      log.lost = true;
      continue;
    }
    const auto found = key_of_.find(event.wd);
    if (found == key_of_.end()) {
      continue;  // a watch this tracker ended itself
    }
    const std::uint64_t key = found->second;
    if ((event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) != 0) {
      if (std::find(log.ended.begin(), log.ended.end(), key) == log.ended.end()) {
        log.ended.push_back(key);
      }
      if ((event.mask & IN_IGNORED) != 0) {
        watch_of_.erase(key);
        key_of_.erase(found);
      }
      continue;
    }
    if ((event.mask & (IN_MODIFY | IN_CLOSE_WRITE)) != 0) {
      add_event(log, key, TrackedChange::Written, name);
    }
    if ((event.mask & IN_ATTRIB) != 0) {
      add_event(log, key, TrackedChange::Attributes, name);
    }
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
      add_event(log, key, TrackedChange::NameAdded, name);
    }
    if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0) {
      add_event(log, key, TrackedChange::NameRemoved, name);
    }
    if ((event.mask & IN_OPEN) != 0) {
      add_event(log, key, TrackedChange::Opened, name);
    }
  }
}

}  // namespace zorbek::platform
