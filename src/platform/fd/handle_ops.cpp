/*
 * Opens, lists, reads, writes, renames and removes entries relative to open directory descriptors,
 * making its system calls through the given Sys and turning errno into an IoError. The openers
 * share one helper that repeats interrupted calls and adds close-on-exec. An object is known by
 * device and inode: a caller keeps that pair from an earlier stat and hands it back to rename or
 * remove by name, and a name that now holds something else is refused. A directory that denies its
 * owner is reached through O_PATH, given a new mode through /proc, opened again and compared with
 * what was inspected.
 */
#include "platform/fd/handle_ops.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zorbek::platform {
namespace {

// Bytes asked of one getdents64 call; a directory whose records need more is listed over several
// refills of the same buffer.
constexpr std::size_t k_listing_buffer = 65536;

// Laid over one record as getdents64 writes it, so the order and types of the fields must match
// the kernel's. The name begins at byte 19 and ends with a NUL. d_reclen also counts the padding
// after the name, so the reader steps by it and not by the name's length.
struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

}  // namespace

// Words set on an Os error win over the system text and are printed without the errno.
std::string IoError::text() const {
  if (kind != Kind::Os || !message.empty()) {
    return message;
  }
  return fmt::format("{} (os error {})", std::strerror(code), code);
}

ManagedObjectIdentity identity_of(const struct stat& status) {
  return ManagedObjectIdentity{static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

bool is_final_component(std::string_view name) {
  // The explicit length 4 keeps the NUL in the set, where a plain literal would end before it. A
  // NUL matters because callers pass c_str() to the kernel, which would see only the part in front
  // of it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

IoResult<struct stat> stat_at(Sys& sys, int dir, const std::string& name) {
  struct stat status {};
  // A link reports its own inode and kind here, so its identity is never mistaken for that of its
  // target.
  if (sys.fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return status;
}

IoResult<struct stat> stat_fd(Sys& sys, int fd) {
  struct stat status {};
  if (sys.fstat(fd, &status) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return status;
}

IoResult<ManagedObjectIdentity> identity_fd(Sys& sys, int fd) {
  auto status = stat_fd(sys, fd);
  if (!status) {
    return std::unexpected(status.error());
  }
  return identity_of(*status);
}

// `mode` counts only when `flags` hold O_CREAT; the other openers leave it 0.
static IoResult<UniqueFd> open_raw(Sys& sys, int dir, const char* name, int flags, mode_t mode = 0) {
  for (;;) {
    const int fd = sys.openat(dir, name, flags | O_CLOEXEC, mode);
    if (fd >= 0) {
      return UniqueFd(fd);
    }
    if (errno != EINTR) {
      return std::unexpected(IoError::os(errno));
    }
  }
}

IoResult<UniqueFd> open_directory_at(Sys& sys, int dir, const std::string& name) {
  return open_raw(sys, dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

IoResult<UniqueFd> open_directory_path(Sys& sys, const std::string& path) {
  return open_raw(sys, AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
}

IoResult<UniqueFd> open_file_at(Sys& sys, int dir, const std::string& name, int access, mode_t mode) {
  // O_NOCTTY keeps a terminal found at the name from becoming the controlling terminal of the
  // process.
  return open_raw(sys, dir, name.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
}

IoResult<UniqueFd> open_path_at(Sys& sys, int dir, const std::string& name) {
  return open_raw(sys, dir, name.c_str(), O_PATH | O_NOFOLLOW);
}

IoResult<UniqueFd> reopen_directory(Sys& sys, int dir) {
  auto before = identity_fd(sys, dir);
  if (!before) {
    return std::unexpected(before.error());
  }
  // A dup would share the read offset of `dir`; opening "." makes a new description that starts at
  // the first entry. The lookup needs search permission on the directory.
  auto fresh = open_raw(sys, dir, ".", O_RDONLY | O_DIRECTORY);
  if (!fresh) {
    return fresh;
  }
  auto after = identity_fd(sys, fresh->get());
  if (!after) {
    return std::unexpected(after.error());
  }
  if (*after != *before) {
    return std::unexpected(IoError::custom(IoError::Kind::Other, "directory identity changed while reopening"));
  }
  return fresh;
}

IoResult<void> make_directory_owner_accessible(Sys& sys, int dir) {
  auto status = stat_fd(sys, dir);
  if (!status) {
    return std::unexpected(status.error());
  }
  if ((status->st_mode & S_IRWXU) == S_IRWXU) {
    return {};
  }
  // The mask drops the file type and keeps setuid, setgid and sticky; only owner bits are added,
  // so 0555 becomes 0755 and 02050 becomes 02750.
  if (sys.fchmod(dir, (status->st_mode & 07777) | S_IRWXU) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

namespace {

// A directory reached without reading it (an O_PATH descriptor), and its status.
struct UnreadDirectory {
  UniqueFd fd;
  // Taken before any mode change; its device and inode later prove that a reopened directory is
  // the same one.
  struct stat status {};
};

IoResult<UnreadDirectory> unread_directory_at(Sys& sys, int dir, const std::string& name) {
  auto path_fd = open_path_at(sys, dir, name);
  if (!path_fd) {
    return std::unexpected(path_fd.error());
  }
  auto status = stat_fd(sys, path_fd->get());
  if (!status) {
    return std::unexpected(status.error());
  }
  // O_PATH with O_NOFOLLOW opens a link or a file as readily as a directory, so the kind is tested
  // here, on the descriptor and not on the name.
  if (!S_ISDIR(status->st_mode)) {
    return std::unexpected(IoError::os(ENOTDIR));
  }
  return UnreadDirectory{std::move(*path_fd), *status};
}

// fchmod refuses O_PATH descriptors; the /proc name of the descriptor
// changes the object it holds, whatever now stands at its name.
IoResult<void> change_unread_directory_mode(Sys& sys, const UnreadDirectory& directory, mode_t mode) {
  // This name resolves only while the descriptor is open and /proc is mounted.
  const std::string proc = fmt::format("/proc/self/fd/{}", directory.fd.get());
  if (sys.fchmodat(AT_FDCWD, proc.c_str(), mode & 07777) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

}  // namespace

// Mode 0000 takes the long way: the first open fails with EACCES, the mode becomes 0700 and the
// second open succeeds. Mode 0555 opens at once and becomes 0755 in the last step. A mode already
// changed is not put back when a later step fails.
IoResult<UniqueFd> open_directory_for_removal(Sys& sys, int parent, const std::string& name) {
  auto opened = open_directory_at(sys, parent, name);
  // Only a denial is worth the second way; a missing name, a link or a plain file is reported as
  // it is.
  if (!opened && !opened.error().is_os(EACCES)) {
    return opened;
  }
  if (!opened) {
    // A directory we may not read: reach it without reading, give the owner
    // access back, then open it for real and check it is the same object.
    auto unread = unread_directory_at(sys, parent, name);
    if (!unread) {
      return std::unexpected(unread.error());
    }
    if (auto changed = change_unread_directory_mode(sys, *unread, unread->status.st_mode | S_IRWXU); !changed) {
      return std::unexpected(changed.error());
    }
    opened = open_directory_at(sys, parent, name);
    if (!opened) {
      return opened;
    }
    // The second open went by name again, and the name may hold another directory by now.
    // Comparing with the inspected status keeps the caller from emptying that one.
    auto now = identity_fd(sys, opened->get());
    if (!now) {
      return std::unexpected(now.error());
    }
    if (*now != identity_of(unread->status)) {
      return std::unexpected(IoError::custom(IoError::Kind::Other, "remove target identity changed"));
    }
  }
  // Read permission was enough for the open, but removing entries also needs write and search
  // permission, which a directory opened at the first try may lack.
  if (auto access = make_directory_owner_accessible(sys, opened->get()); !access) {
    return std::unexpected(access.error());
  }
  return opened;
}

IoResult<void> set_directory_mode_at(Sys& sys, int dir, const std::string& name, mode_t mode) {
  auto unread = unread_directory_at(sys, dir, name);
  if (!unread) {
    return std::unexpected(unread.error());
  }
  // Both sides are masked because st_mode also holds the file type: 040755 counts as equal to
  // 0755. Equal bits skip the chmod.
  if ((unread->status.st_mode & 07777) == (mode & 07777)) {
    return {};
  }
  return change_unread_directory_mode(sys, *unread, mode);
}

DirectoryEnumeration::DirectoryEnumeration(Sys& sys, UniqueFd fd)
    : sys_(&sys), fd_(std::move(fd)), buffer_(std::make_unique_for_overwrite<char[]>(k_listing_buffer)) {}

// `dir` stays the caller's, and its read offset is neither used nor moved.
IoResult<DirectoryEnumeration> DirectoryEnumeration::open(Sys& sys, int dir) {
  auto fresh = reopen_directory(sys, dir);
  if (!fresh) {
    return std::unexpected(fresh.error());
  }
  return DirectoryEnumeration(sys, std::move(*fresh));
}

// Nothing is reopened or rewound, so the listing starts at the descriptor's current offset.
DirectoryEnumeration DirectoryEnumeration::adopt(Sys& sys, UniqueFd fd) {
  return DirectoryEnumeration(sys, std::move(fd));
}

// Hands out buffered records and refills when offset_ reaches filled_. A refill of 80 bytes with
// "." (24), ".." (24) and "notes" (32) passes over offsets 0 and 24, returns the record at 48 and
// leaves offset_ at 80, so the next call asks the kernel again.
IoResult<std::optional<DirectoryEntry>> DirectoryEnumeration::next() {
  for (;;) {
    if (offset_ >= filled_) {
      // Once the end is seen, later calls answer none without another system call.
      if (end_) {
        return std::optional<DirectoryEntry>();
      }
      long got = 0;
      do {
        got = sys_->getdents64(fd_.get(), buffer_.get(), k_listing_buffer);
      } while (got < 0 && errno == EINTR);
      if (got < 0) {
        return std::unexpected(IoError::os(errno));
      }
      if (got == 0) {
        end_ = true;
        return std::optional<DirectoryEntry>();
      }
      filled_ = static_cast<std::size_t>(got);
      offset_ = 0;
    }
    const auto* record = reinterpret_cast<const LinuxDirent64*>(buffer_.get() + offset_);
    // Advance before the name is tested: the `continue` for a dot entry would otherwise meet the
    // same record again without end.
    offset_ += record->d_reclen;
    const std::string_view name(record->d_name);
    if (name == "." || name == "..") {
      continue;
    }
    // The name is copied out because the next refill overwrites the buffer.
    return DirectoryEntry{std::string(name), record->d_type, static_cast<std::uint64_t>(record->d_ino)};
  }
}

IoResult<void> remove_child_by_identity(Sys& sys, int dir, const std::string& name,
                                        const ManagedObjectIdentity& expected) {
  // A name with a slash could resolve outside `dir`, so it is refused before any system call.
  if (!is_final_component(name)) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "invalid final path component"));
  }
  auto status = stat_at(sys, dir, name);
  if (!status) {
    return std::unexpected(status.error());
  }
  if (identity_of(*status) != expected) {
    return std::unexpected(IoError::custom(IoError::Kind::Other, "remove target identity changed"));
  }
  // The flag must fit the kind: unlinkat refuses a directory without AT_REMOVEDIR and anything
  // else with it. A directory must also be empty by now.
  if (sys.unlinkat(dir, name.c_str(), S_ISDIR(status->st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

IoResult<void> remove_inspected_child(Sys& sys, int dir, const std::string& name, const struct stat& inspected) {
  if (!is_final_component(name)) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "invalid final path component"));
  }
  // Only the kind is taken from `inspected`; if the name has turned from file to directory or
  // back, the flag no longer fits and the call fails.
  if (sys.unlinkat(dir, name.c_str(), S_ISDIR(inspected.st_mode) ? AT_REMOVEDIR : 0) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

IoResult<void> rename_by_identity(Sys& sys, int from_dir, const std::string& name, int to_dir,
                                  const std::string& new_name, const ManagedObjectIdentity& expected) {
  if (!is_final_component(new_name)) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "invalid destination path component"));
  }
  // A link at the source is compared and moved as itself, not as its target.
  auto status = stat_at(sys, from_dir, name);
  if (!status) {
    return std::unexpected(status.error());
  }
  if (identity_of(*status) != expected) {
    return std::unexpected(IoError::custom(IoError::Kind::Other, "rename source identity changed"));
  }
  if (sys.renameat2(from_dir, name.c_str(), to_dir, new_name.c_str(), RENAME_NOREPLACE) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

IoResult<std::size_t> pread_full(Sys& sys, int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  auto* bytes = static_cast<char*>(buffer);
  while (done < size) {
    // Asks only for the missing tail: with size 10 and 6 bytes read, the next call wants 4 bytes
    // at offset + 6. The descriptor's own offset does not move.
    const long got = sys.pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::os(errno));
    }
    // End of file: a count below `size` tells the caller, and the rest of `buffer` is left
    // unwritten.
    if (got == 0) {
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// A short write goes on where it stopped. After an error part of the range may already be written,
// and the result does not say how much.
IoResult<void> pwrite_full(Sys& sys, int fd, const void* buffer, std::size_t size, std::uint64_t offset) {
  std::size_t done = 0;
  const auto* bytes = static_cast<const char*>(buffer);
  while (done < size) {
    const long put = sys.pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(IoError::os(errno));
    }
    done += static_cast<std::size_t>(put);
  }
  return {};
}

}  // namespace zorbek::platform
