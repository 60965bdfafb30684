#pragma once
// A kernel change tracker over a set of files and directories, each watched
// under a key of the caller's. Reading it tells what happened to them since
// the last read: a file written, truncated, opened for writing or given new
// attributes; a name made, removed or moved in a watched directory; or that
// the tracker cannot tell (its queue overflowed, a watch ended, the read
// failed). Nothing is ever dropped silently: whatever the kernel could not
// report makes the read incomplete.
//
// What the kernel reports, and what it does not:
//   - for a watched directory, every entry made, removed or renamed in it,
//     with its name, and for each entry in it (by name) a write, a close
//     after a write (a write through a mapping says nothing before that
//     close), and new attributes: mode, owner, times, link count,
//     extended attributes, ACLs and (on kernels that report them, see
//     `reports_flag_changes`) inode flags;
//   - for a watched file, the same of the file itself, through any of its
//     names;
//   - with `WatchOpens::yes`, every open, whatever the mode;
//   - nothing of a write or a link made through a name in a directory that
//     is not watched: a hard link to a file of a watched directory from
//     anywhere else changes the file unseen (its link count is reported
//     only to a watch on the file itself).
// One thread at a time; the descriptor is close-on-exec and non-blocking.

#include <cstdint>
#include <limits>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/fd/handle_ops.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::platform {

// What one event says of a watched entry, or of a name in a watched
// directory (`name` not empty).
enum class TrackedChange : std::uint8_t {
  Written,      // content changed, or closed after being opened for writing
  Attributes,   // mode, owner, times or link count changed
  NameAdded,    // made or moved in (names only)
  NameRemoved,  // removed or moved out (names only)
  Opened,       // opened, for reading or writing (entries watched with their opens)
};

// Whether a watch reports opens too: of the entry itself, and for a
// directory of every entry in it (each reported with its name).
enum class WatchOpens : std::uint8_t { no, yes };

struct TrackedEvent {
  std::uint64_t key = 0;
  TrackedChange change = TrackedChange::Written;
  std::string name;  // empty: the watched entry itself
  bool operator==(const TrackedEvent&) const = default;
};

// Everything queued since the last read. `lost`: events went unreported
// (the queue overflowed or the read failed), about any key. `ended`: the
// keys whose watch ended or whose entry moved (a watch that ended reports
// nothing more until watched again). Complete only without either.
struct TrackedLog {
  bool lost = false;
  std::vector<TrackedEvent> events;
  std::vector<std::uint64_t> ended;
  [[nodiscard]] bool complete() const { return !lost && ended.empty(); }
};

class ChangeTracker {
 public:
  // A tracker that takes at most `watch_limit` watches (the kernel may
  // refuse fewer). The error is the system's.
  [[nodiscard]] static IoResult<ChangeTracker> open(std::size_t watch_limit = std::numeric_limits<std::size_t>::max());

  ChangeTracker(ChangeTracker&&) noexcept = default;
  ChangeTracker& operator=(ChangeTracker&&) noexcept = default;
  ChangeTracker(const ChangeTracker&) = delete;
  ChangeTracker& operator=(const ChangeTracker&) = delete;
  ~ChangeTracker() = default;

  // Watches the file or directory open at `fd` (any descriptor, O_PATH
  // too) under `key`, replacing what the key watched before: a key names
  // one entry. Watching an entry another key watches moves it to this key.
  // Refused (ENOSPC) past the limit or the kernel's.
  [[nodiscard]] IoResult<void> watch(int fd, std::uint64_t key, WatchOpens opens = WatchOpens::no);
  // Watches the file or directory `name` in the directory `parent`, never
  // following a final symbolic link.
  [[nodiscard]] IoResult<void> watch_at(int parent, const std::string& name, std::uint64_t key,
                                        WatchOpens opens = WatchOpens::no);
  // Stops watching under `key`; nothing when it watches nothing.
  void forget(std::uint64_t key);

  // Reads everything queued without waiting.
  [[nodiscard]] TrackedLog read();

  [[nodiscard]] std::size_t watches() const { return key_of_.size(); }

  // Whether this kernel reports a change of an entry's inode flags (the
  // ioctl that sets them) as new attributes, to a watch on its directory.
  // Measured on a file made and removed again in `directory`, a
  // descriptor of a directory the caller owns: a file system that keeps no
  // flags has none to report, which is true. The error is the system's.
  [[nodiscard]] static IoResult<bool> reports_flag_changes(int directory);
  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  ChangeTracker(UniqueFd fd, std::size_t limit) : fd_(std::move(fd)), limit_(limit) {}
  void decode(const char* at, std::size_t size, TrackedLog& log);

  UniqueFd fd_;
  std::size_t limit_ = 0;
  std::unordered_map<int, std::uint64_t> key_of_;  // by watch descriptor
  std::unordered_map<std::uint64_t, int> watch_of_;
};

}  // namespace zorbek::platform
