/*
 * Measures how many bytes the run roots hold and how much space their filesystems have free. A
 * depth-first walk keeps a stack of open directories and inspects each entry relative to its
 * parent's descriptor, adding to one tally shared by all roots. A directory's scope passes down to
 * what lies below it, which is how bytes and entries are also credited to a worker copy or a
 * folder counted apart. Limits on time, entries and depth end the walk with an error, while
 * entries that vanish or deny access are passed over.
 */
#include "cli/workspace/disk_measure.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>
#include <cerrno>
#include <cstring>

#include "cli/workspace/disk_signals.hpp"
#include "cli/workspace/roots/managed_child.hpp"

namespace zorbek::cli::workspace {
namespace {

using Clock = std::chrono::steady_clock;

DiskMeasureError other(std::string message) { return {DiskMeasureError::Kind::Other, 0, std::move(message)}; }
DiskMeasureError os_error(int error, std::string message) {
  return {DiskMeasureError::Kind::Os, error, std::move(message)};
}

// Where a frame's entries are counted apart: the worker copy below whose
// root the frame lies, the root's depth and the length of its path.
struct CopyScope {
  // Points into the map of parts, or at the caller's own part when one copy is measured alone. Map
  // nodes stay put when others are inserted, so the pointer holds for the whole walk.
  CopyPart* part = nullptr;
  CopyRootId id;
  std::uint64_t root_depth = 0;
  std::size_t root_path_size = 0;
  bool other = false;  // a folder of a run root counted apart, not a copy
};

// One open directory of the walk; the stream owns the descriptor.
struct ScanFrame {
  DIR* dir = nullptr;
  std::string path;
  std::uint64_t depth = 0;
  CopyScope copy;
  ScanFrame(DIR* d, std::string p, std::uint64_t level, CopyScope scope = {})
      : dir(d), path(std::move(p)), depth(level), copy(scope) {}
  // Leaves the source without a stream, so that exactly one frame closes it when the stack's
  // vector grows and moves its frames.
  ScanFrame(ScanFrame&& other) noexcept
      : dir(std::exchange(other.dir, nullptr)), path(std::move(other.path)), depth(other.depth), copy(other.copy) {}
  // Assigning over a frame would have to close the stream it holds first; the stack only pushes
  // and pops, so it has no need of it.
  ScanFrame& operator=(ScanFrame&&) = delete;
  ~ScanFrame() {
    if (dir != nullptr) {
      ::closedir(dir);
    }
  }
};

// A mode that shuts the walk out of an entry (a test closed a directory of
// its copy to its owner, 0000, 0300, 0400) leaves the entry counted and
// unmeasured. The walk never opens such a directory for itself: the test
// and the worker's reset change the same modes while it walks, and a mode
// put back after the walk's visit would undo theirs.
bool shut_out(int error) { return error == EACCES; }

struct ScanTally {
  std::uint64_t owned_bytes = 0;
  std::uint64_t entries = 0;
  // The copies to count apart, and their parts as the walk meets them.
  const std::set<CopyRootId>* copies = nullptr;
  // Must be set whenever `copies` or `others` is, since a match writes to it without a check.
  std::map<CopyRootId, CopyPart>* parts = nullptr;
  // Copies met but not entered, and who hears of each directory entered.
  const std::set<CopyRootId>* skipped = nullptr;
  // Folders looked for only directly below a run root; one that is also in `copies` is taken as a
  // copy.
  const std::set<CopyRootId>* others = nullptr;
  ScanDirectoryListener* listener = nullptr;
};

// Counts an entry of `frame` inspected as `status` to the copy the frame
// lies in, if any.
void count_in_copy(const ScanFrame& frame, const struct stat& status, const std::string& path) {
  // The caller passes a real path only for directories, the one case that reads it.
  CopyPart* part = frame.copy.part;
  if (part == nullptr) {
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    // Depth is counted from the copy's root: in a copy whose root is at depth 2, a directory
    // listed in that root has depth 2 + 1 - 2 = 1.
    const std::uint64_t depth = frame.depth + 1 - frame.copy.root_depth;
    // The relative path is cut out only for a new deepest directory. With a root path of
    // "/run/w/c01" (10 bytes), "/run/w/c01/src" is cut from byte 11 and gives "src".
    part->held.add_directory(depth, depth > part->held.deepest ? path.substr(frame.copy.root_path_size + 1) : "");
    return;
  }
  part->held.add_entry();
  if (S_ISREG(status.st_mode)) {
    part->held.add_bytes(static_cast<std::uint64_t>(status.st_size));
  }
}

// One deadline covers a whole measurement, however many roots it walks, as the start is fixed when
// it is built.
class ScanDeadline {
 public:
  ScanDeadline(const util::MonotonicClock& clock, Clock::time_point start) : clock_(clock), start_(start) {}
  // Passes while less than five whole seconds have elapsed; a clock that
  // has not moved forward passes.
  [[nodiscard]] std::expected<void, DiskMeasureError> check() const {
    const auto now = clock_();
    if (now > start_ && now - start_ >= k_scan_time_limit) {
      return std::unexpected(
          DiskMeasureError{DiskMeasureError::Kind::TimedOut, 0, "owned workspace scan exceeded five seconds"});
    }
    return {};
  }

 private:
  // Held by reference: the clock must outlive the deadline.
  const util::MonotonicClock& clock_;
  Clock::time_point start_;
};

// Takes over `fd` in either case: the stream owns it on success, and it is closed on failure. The
// error number is saved first because the close may change it.
std::expected<DIR*, DiskMeasureError> open_listing(int fd, const std::string& path) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error(error, "open directory listing " + path));
  }
  return dir;
}

std::expected<void, DiskMeasureError> add_size(ScanTally& tally, std::uint64_t size) {
  // Compares against the room left, as the sum itself would wrap round before it could be tested.
  if (tally.owned_bytes > UINT64_MAX - size) {
    return std::unexpected(other("owned workspace byte count overflow"));
  }
  tally.owned_bytes += size;
  return {};
}

// One entry of the frame on top. Returns the frame to push for a directory.
std::expected<std::optional<ScanFrame>, DiskMeasureError> scan_entry(const ScanFrame& frame, const char* name,
                                                                     ScanTally& tally, const ScanDeadline& deadline) {
  if (tally.entries == UINT64_MAX) {
    return std::unexpected(other("owned workspace entry count overflow"));
  }
  // The entry is counted before it is inspected, so one that vanishes still uses up the limit.
  // With a limit of 250000, the 250000th entry sees 249999 and passes, and the next one fails the
  // walk.
  if (tally.entries++ >= k_scan_entry_limit) {
    return std::unexpected(other("owned workspace entry count exceeds 250000"));
  }
  // Names are bytes on Linux; the path serves messages and directory frames
  // only (so it is built only for those), and a name that is not UTF-8 is
  // measured like any other.
  const auto path_of = [&] { return frame.path + "/" + name; };
  const int dir_fd = ::dirfd(frame.dir);
  struct stat seen {};
  // Inspects a symbolic link itself and not its target, so nothing outside the root is measured
  // through a link.
  if (::fstatat(dir_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
    const int error = errno;
    // The tree may change during the walk, so a name listed a moment ago can be gone. Such an
    // entry stays in the walk's total but is not credited to its copy, because there is no status
    // to credit.
    if (error == ENOENT || shut_out(error)) {
      return std::optional<ScanFrame>();
    }
    return std::unexpected(os_error(error, "inspect " + path_of()));
  }
  if (auto checked = deadline.check(); !checked) {
    return std::unexpected(checked.error());
  }
  // Credits the entry to the scope of the directory that lists it, before any change of scope
  // below. A copy's root found in a folder counted apart is therefore an entry of that folder, and
  // not of the copy itself.
  if (frame.copy.part != nullptr) {
    count_in_copy(frame, seen, S_ISDIR(seen.st_mode) ? path_of() : std::string());
  }
  if (S_ISREG(seen.st_mode)) {
    // Adds the file's length, not the blocks it takes up, and adds it for each name met: a file
    // with two hard links in the tree counts twice.
    if (auto added = add_size(tally, static_cast<std::uint64_t>(seen.st_size)); !added) {
      return std::unexpected(added.error());
    }
    return std::optional<ScanFrame>();
  }
  if (!S_ISDIR(seen.st_mode)) {
    return std::optional<ScanFrame>();  // links, FIFOs, sockets, devices: counted, never followed or sized
  }
  // A run root has depth 0, so a directory exactly at the limit is still entered and one below it
  // fails the walk.
  if (frame.depth + 1 > k_scan_depth_limit) {
    return std::unexpected(other(fmt::format("owned workspace depth exceeds {}: {}", k_scan_depth_limit, path_of())));
  }
  // Refuses a link or another kind of file put in the directory's place since it was inspected;
  // that shows up as ELOOP or ENOTDIR below.
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || shut_out(error)) {
      return std::optional<ScanFrame>();
    }
    if (error == ELOOP || error == ENOTDIR) {
      return std::unexpected(
          other(fmt::format("owned workspace directory identity changed while opening: {}", path_of())));
    }
    return std::unexpected(os_error(error, "open " + path_of()));
  }
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(os_error(error, "inspect " + path_of()));
  }
  // Another directory may have taken the name between the inspection and the open. The device and
  // inode numbers must match, or the walk would enter something other than what it counted.
  if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
    ::close(fd);
    return std::unexpected(
        other(fmt::format("owned workspace directory identity changed while opening: {}", path_of())));
  }
  std::string path = path_of();
  CopyScope scope = frame.copy;
  const CopyRootId id{opened.st_dev, opened.st_ino};
  // Copies are known by device and inode, not by path. One is recognised outside every part or
  // inside a folder counted apart; within another copy it is plain content of the outer one.
  const bool copy = tally.copies != nullptr && tally.copies->contains(id) && (scope.part == nullptr || scope.other);
  const bool other =
      !copy && scope.part == nullptr && tally.others != nullptr && frame.depth == 0 && tally.others->contains(id);
  if (copy || other) {
    // The part is created on first meeting, so a skipped copy also appears in the result, with its
    // depth but nothing held. Its contents are missing from the total bytes as well.
    CopyPart& part = (*tally.parts)[id];
    part.root_depth = frame.depth + 1;
    if (tally.skipped != nullptr && tally.skipped->contains(id)) {
      ::close(fd);  // counted from elsewhere: met, not entered
      return std::optional<ScanFrame>();
    }
    // From here on entries count to this part and no longer to the enclosing folder. The path's
    // length is taken now, before the path is moved into the frame.
    scope = CopyScope{&part, id, frame.depth + 1, path.size(), other};
  }
  // The listener hears of a directory before its entries are read. The descriptor is only lent to
  // it: the listing opened next takes it over.
  if (tally.listener != nullptr) {
    tally.listener->entered(scope.part != nullptr ? &scope.id : nullptr, path, fd, opened, frame.depth + 1);
  }
  auto dir = open_listing(fd, path);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  return std::optional<ScanFrame>(ScanFrame(*dir, std::move(path), frame.depth + 1, scope));
}

// Walks below `root`, `depth` below its run root, counting to `scope`
// (none: outside every copy).
std::expected<void, DiskMeasureError> scan_owned_root(const ScanRoot& root, ScanTally& tally,
                                                      const ScanDeadline& deadline, std::uint64_t depth = 0,
                                                      CopyScope scope = {}) {
  // The starting directory is announced too, since only directories found below it pass through
  // `scan_entry`.
  if (tally.listener != nullptr) {
    struct stat status {};
    if (::fstat(root.fd.get(), &status) != 0) {
      return std::unexpected(os_error(errno, "inspect " + root.path));
    }
    tally.listener->entered(scope.part != nullptr ? &scope.id : nullptr, root.path, root.fd.get(), status, depth);
  }
  // Closing a stream closes its descriptor, so the walk works on a duplicate and the root's own
  // stays open for the next measurement.
  const int fd = ::fcntl(root.fd.get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    return std::unexpected(os_error(errno, "duplicate " + root.path));
  }
  // The duplicate shares the file offset; start every listing at the top.
  ::lseek(fd, 0, SEEK_SET);
  auto dir = open_listing(fd, root.path);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  // An explicit stack in place of recursion holds one open stream for each level of the current
  // path, so the depth limit also bounds the open descriptors. An early return closes them all
  // through the frames' destructors.
  std::vector<ScanFrame> stack;
  stack.emplace_back(*dir, root.path, depth, scope);
  ::rewinddir(stack.back().dir);
  while (!stack.empty()) {
    if (auto checked = deadline.check(); !checked) {
      return std::unexpected(checked.error());
    }
    // A null from `readdir` means either the end or an error, and only an errno cleared beforehand
    // tells them apart.
    errno = 0;
    const dirent* entry = ::readdir(stack.back().dir);
    if (entry == nullptr) {
      // ENOENT means the directory was removed while being listed, which is taken as its end.
      if (errno != 0 && errno != ENOENT) {
        return std::unexpected(os_error(errno, "list " + stack.back().path));
      }
      stack.pop_back();
      continue;
    }
    // Following these would walk the same directory again or climb out of the root.
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    auto pushed = scan_entry(stack.back(), entry->d_name, tally, deadline);
    if (!pushed) {
      return std::unexpected(pushed.error());
    }
    if (*pushed) {
      // Pushing may move every frame, so it waits until `scan_entry` has finished with its
      // reference to the top one.
      stack.push_back(std::move(**pushed));
    }
  }
  return {};
}

std::expected<std::pair<std::uint64_t, std::uint64_t>, DiskMeasureError> root_capacity(const ScanRoot& root) {
  struct stat st {};
  if (::fstat(root.fd.get(), &st) != 0) {
    return std::unexpected(os_error(errno, "inspect " + root.path));
  }
  struct statvfs vfs {};
  if (::fstatvfs(root.fd.get(), &vfs) != 0) {
    return std::unexpected(os_error(errno, "query free space of " + root.path));
  }
  // Block counts are in fragment units; the block size stands in when a filesystem reports no
  // fragment size.
  const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
  // The blocks open to unprivileged users, which can be fewer than all free blocks.
  const std::uint64_t blocks = vfs.f_bavail;
  // A product too large for 64 bits is held at the maximum. Normally 1000 blocks of 4096 bytes
  // give 4096000.
  const std::uint64_t free = unit != 0 && blocks > UINT64_MAX / unit ? UINT64_MAX : blocks * unit;
  return std::pair<std::uint64_t, std::uint64_t>(static_cast<std::uint64_t>(st.st_dev), free);
}

}  // namespace

std::string DiskMeasureError::display() const {
  // Only an operating system error carries a number to turn into text; the other kinds say
  // everything in their message.
  if (kind != Kind::Os) {
    return message;
  }
  const std::string reason = std::strerror(os_error);
  return message.empty() ? reason : message + ": " + reason;
}

std::expected<ScanRoot, DiskMeasureError> open_scan_root(const ManagedRunRoot& root) {
  auto clone = clone_run_root_for_scan(root);
  if (!clone) {
    const platform::IoError& cause = clone.error();
    // A cause with a system error code keeps the number, and `display` adds its text later. Any
    // other cause has its text put into the message here, or it would be lost.
    if (cause.kind == platform::IoError::Kind::Os) {
      return std::unexpected(os_error(cause.code, "open owned root " + root.path));
    }
    return std::unexpected(other("open owned root " + root.path + ": " + cause.text()));
  }
  return std::move(*clone);
}

std::expected<DiskSample, DiskMeasureError> measure_owned_workspace(const std::vector<ScanRoot>& roots,
                                                                    const util::MonotonicClock& clock) {
  auto measured = measure_owned_workspace(roots, clock, {});
  if (!measured) {
    return std::unexpected(measured.error());
  }
  return std::move(measured->sample);
}

std::expected<DiskMeasurement, DiskMeasureError> measure_owned_workspace(const std::vector<ScanRoot>& roots,
                                                                         const util::MonotonicClock& clock,
                                                                         const std::set<CopyRootId>& copies) {
  // No copy is skipped and nobody listens, so the named copies are walked in full, both for their
  // own parts and for the total.
  return measure_workspace_parts(roots, clock, ScanPlan{copies, {}, nullptr});
}

std::expected<DiskMeasurement, DiskMeasureError> measure_workspace_parts(const std::vector<ScanRoot>& roots,
                                                                         const util::MonotonicClock& clock,
                                                                         const ScanPlan& plan) {
  const auto start = clock();
  const ScanDeadline deadline(clock, start);
  DiskMeasurement measurement;
  ScanTally tally;
  tally.copies = &plan.copies;
  // Points into the measurement being built, which must stay in place until the walk ends.
  tally.parts = &measurement.copies;
  tally.skipped = plan.skipped.empty() ? nullptr : &plan.skipped;
  tally.others = plan.others.empty() ? nullptr : &plan.others;
  tally.listener = plan.listener;
  DiskSample& sample = measurement.sample;
  for (const auto& root : roots) {
    // Checked around the capacity query as well, because asking a filesystem for its free space
    // can itself take time.
    if (auto checked = deadline.check(); !checked) {
      return std::unexpected(checked.error());
    }
    auto capacity = root_capacity(root);
    if (!capacity) {
      return std::unexpected(capacity.error());
    }
    // Two roots on one filesystem: the answer for the first stands.
    sample.filesystems.emplace(capacity->first, capacity->second);
    if (auto checked = deadline.check(); !checked) {
      return std::unexpected(checked.error());
    }
    if (auto scanned = scan_owned_root(root, tally, deadline); !scanned) {
      return std::unexpected(scanned.error());
    }
  }
  const auto end = clock();
  // A clock that stood still or went back leaves the duration at its default, as a negative
  // difference would turn into a huge unsigned one. 1234567890 ns is split into 1 s and 234567890
  // ns.
  if (end > start) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count();
    sample.measured_in = {static_cast<std::uint64_t>(ns / 1'000'000'000),
                          static_cast<std::uint32_t>(ns % 1'000'000'000)};
  }
  sample.owned_bytes = tally.owned_bytes;
  measurement.entries = tally.entries;
  return measurement;
}

// Walks one copy or folder with a deadline and an entry count of its own. The part holds what lies
// below the root, not the root itself. Depths start at `root_depth`, so the depth limit still
// counts from the run root.
std::expected<CopyPart, DiskMeasureError> measure_copy_alone(const ScanRoot& copy, CopyRootId id,
                                                             std::uint64_t root_depth,
                                                             const util::MonotonicClock& clock,
                                                             ScanDirectoryListener* listener,
                                                             const std::set<CopyRootId>* inside) {
  const ScanDeadline deadline(clock, clock());
  CopyPart part;
  part.root_depth = root_depth;
  std::map<CopyRootId, CopyPart> met;
  ScanTally tally;
  tally.listener = listener;
  // Listing the inner copies as both known and skipped makes the walk stop at their roots. What it
  // notes about them goes into `met` and is dropped. The scope below is marked `other` when
  // `inside` is given, without which they would be walked as plain content.
  if (inside != nullptr) {
    tally.copies = inside;
    tally.skipped = inside;
    tally.parts = &met;
  }
  if (auto scanned = scan_owned_root(copy, tally, deadline, root_depth,
                                     CopyScope{&part, id, root_depth, copy.path.size(), inside != nullptr});
      !scanned) {
    return std::unexpected(scanned.error());
  }
  return part;
}

// Asks only for free space and walks nothing, so no time limit applies. Roots on the same
// filesystem share one entry, with the first answer kept.
std::expected<std::map<std::uint64_t, std::uint64_t>, DiskMeasureError> measure_owned_root_capacity(
    const std::vector<ScanRoot>& roots) {
  std::map<std::uint64_t, std::uint64_t> result;
  for (const auto& root : roots) {
    auto capacity = root_capacity(root);
    if (!capacity) {
      return std::unexpected(capacity.error());
    }
    result.emplace(capacity->first, capacity->second);
  }
  return result;
}

// Answers from the plain measurement: no copy is counted apart and the entry count is given as 0,
// whatever copies were asked for.
std::expected<DiskMeasurement, DiskMeasureError> DiskMeasurer::measure_parts(const std::set<CopyRootId>&) {
  auto sample = measure();
  if (!sample) {
    return std::unexpected(sample.error());
  }
  return DiskMeasurement{std::move(*sample), 0, {}};
}

// Runs a whole `measure` and keeps only the free bytes, so it costs and fails as much as one.
std::expected<std::map<std::uint64_t, std::uint64_t>, DiskMeasureError> DiskMeasurer::capacity() {
  auto sample = measure();
  if (!sample) {
    return std::unexpected(sample.error());
  }
  return std::move(sample->filesystems);
}

std::unique_ptr<DiskMeasurer> prepare_disk_measurer(const std::vector<std::shared_ptr<ManagedRunRoot>>& run_roots,
                                                    util::MonotonicClock clock) {
  return prepare_disk_measurer(run_roots, std::move(clock), nullptr);
}

std::unique_ptr<DiskMeasurer> prepare_disk_measurer(const std::vector<std::shared_ptr<ManagedRunRoot>>& run_roots,
                                                    util::MonotonicClock clock,
                                                    std::unique_ptr<SignalledMeasurement> signals) {
  std::vector<ScanRoot> roots;
  roots.reserve(run_roots.size());
  for (const auto& run_root : run_roots) {
    auto root = open_scan_root(*run_root);
    if (!root) {
      // One root that cannot be opened makes the whole measurer unavailable, carrying that root's
      // error, so a total that leaves out a root is never given. Roots opened before it are
      // released on return.
      return std::make_unique<UnavailableMeasurer>(std::move(root).error());
    }
    roots.push_back(std::move(*root));
  }
  return std::make_unique<OwnedWorkspaceMeasurer>(std::move(roots), std::move(clock), std::move(signals));
}

}  // namespace zorbek::cli::workspace
