#include "platform/watch/change_signal.hpp"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

namespace zorbek::platform {
namespace {

// What can change the bytes or entries below a directory: names made,
// removed or moved, and writes, truncations and new attributes of its
// entries. Opens and reads are not asked for: a test that only reads costs
// nothing here.
constexpr std::uint32_t k_signal_events = IN_MODIFY | IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE |
                                          IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

IoResult<ChangeSignal> ChangeSignal::open(std::shared_ptr<WatchBudget> budget) {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(IoError::os(errno));
  }
  return ChangeSignal(UniqueFd(fd), std::move(budget));
}

ChangeSignal::ChangeSignal(ChangeSignal&& other) noexcept
    : fd_(std::move(other.fd_)),
      budget_(std::move(other.budget_)),
      by_descriptor_(std::move(other.by_descriptor_)),
      by_identity_(std::move(other.by_identity_)) {
  other.by_descriptor_.clear();
  other.by_identity_.clear();
}

ChangeSignal& ChangeSignal::operator=(ChangeSignal&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::move(other.fd_);
    budget_ = std::move(other.budget_);
    by_descriptor_ = std::move(other.by_descriptor_);
    by_identity_ = std::move(other.by_identity_);
    other.by_descriptor_.clear();
    other.by_identity_.clear();
  }
  return *this;
}

ChangeSignal::~ChangeSignal() { release(); }

void ChangeSignal::release() noexcept {
  if (budget_ && !by_descriptor_.empty()) {
    budget_->give(by_descriptor_.size());
  }
  by_descriptor_.clear();
  by_identity_.clear();
}

bool ChangeSignal::watch(int fd, dev_t device, ino_t inode) {
  const Identity id{device, inode};
  if (by_identity_.contains(id)) {
    return true;
  }
  if (!budget_ || !budget_->take(1)) {
    return false;
  }
  // The descriptor's own link in /proc names the directory it was opened
  // on, whatever has been renamed since.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const int wd = ::inotify_add_watch(fd_.get(), path.c_str(), k_signal_events);
  if (wd < 0) {
    budget_->give(1);
    return false;
  }
  if (const auto known = by_descriptor_.find(wd); known != by_descriptor_.end()) {
    // The kernel already watches that directory under another identity
    // (an inode number reused after an end not drained yet).
    budget_->give(1);
    by_identity_.erase(known->second);
    known->second = id;
  } else {
    by_descriptor_.emplace(wd, id);
  }
  by_identity_[id] = wd;
  return true;
}

SignalDrain ChangeSignal::drain() {
  SignalDrain found = SignalDrain::quiet;
  alignas(inotify_event) std::array<char, 16384> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      // Nothing more queued; any other failure cannot vouch for quiet.
      return errno == EAGAIN ? found : SignalDrain::overflowed;
    }
    if (got == 0) {
      return found;
    }
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      inotify_event event{};
      std::memcpy(&event, buffer.data() + at, sizeof event);
      at += sizeof(inotify_event) + event.len;
      if ((event.mask & IN_Q_OVERFLOW) != 0) {
        found = SignalDrain::overflowed;
        continue;
      }
      if ((event.mask & IN_IGNORED) != 0) {
        // The watch ended (its directory went): its share goes back.
        if (const auto known = by_descriptor_.find(event.wd); known != by_descriptor_.end()) {
          by_identity_.erase(known->second);
          by_descriptor_.erase(known);
          if (budget_) {
            budget_->give(1);
          }
        }
        continue;
      }
      if ((event.mask & IN_ISDIR) != 0 && (event.mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
        if (found != SignalDrain::overflowed) {
          found = SignalDrain::new_directory;
        }
      } else if (found == SignalDrain::quiet) {
        found = SignalDrain::changed;
      }
    }
  }
}

}  // namespace zorbek::platform
