#pragma once
// A change signal over a set of directories: one inotify instance whose
// readability alone says "something changed in a watched directory since
// the last drain" (a name made, removed or moved, an entry in it written,
// truncated, closed after writing or given new attributes). It is drained,
// not decoded, but for the ends of its own watches, which give their
// watches back to the budget, and for directories made or moved in, which
// no watch covers until the caller watches them. Each watch is taken from a `WatchBudget`; a
// watch the budget or the kernel refuses leaves the signal unable to
// speak for its directories, which the caller must then walk itself.
// One thread at a time; the descriptor is close-on-exec and non-blocking.

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <unordered_map>
#include <utility>

#include "platform/fd/handle_ops.hpp"
#include "platform/fd/unique_fd.hpp"
#include "platform/watch/watch_budget.hpp"

namespace zorbek::platform {

// What a drain found: nothing, some change, some change among which a
// directory was made or moved into a watched one (which no watch covers
// yet), or a queue that overflowed (the kernel dropped events, and with them
// perhaps ends of watches).
enum class SignalDrain : std::uint8_t { quiet, changed, new_directory, overflowed };

class ChangeSignal {
 public:
  // The error is the system's.
  [[nodiscard]] static IoResult<ChangeSignal> open(std::shared_ptr<WatchBudget> budget);

  ChangeSignal(ChangeSignal&& other) noexcept;
  ChangeSignal& operator=(ChangeSignal&& other) noexcept;
  ChangeSignal(const ChangeSignal&) = delete;
  ChangeSignal& operator=(const ChangeSignal&) = delete;
  ~ChangeSignal();

  // Watches the directory open at `fd`, whose identity is `device` and
  // `inode`; nothing when that directory is watched already. False when the
  // budget or the kernel refuses the watch.
  [[nodiscard]] bool watch(int fd, dev_t device, ino_t inode);

  // Reads everything queued without waiting.
  [[nodiscard]] SignalDrain drain();

  [[nodiscard]] std::size_t watches() const { return by_descriptor_.size(); }

 private:
  struct Identity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Identity&) const = default;
  };
  struct IdentityHash {
    std::size_t operator()(const Identity& id) const noexcept {
      return std::hash<ino_t>()(id.inode) ^ (std::hash<dev_t>()(id.device) << 1);
    }
  };
  ChangeSignal(UniqueFd fd, std::shared_ptr<WatchBudget> budget) : fd_(std::move(fd)), budget_(std::move(budget)) {}
  void release() noexcept;

  UniqueFd fd_;
  std::shared_ptr<WatchBudget> budget_;
  std::unordered_map<int, Identity> by_descriptor_;
  std::unordered_map<Identity, int, IdentityHash> by_identity_;
};

}  // namespace zorbek::platform
