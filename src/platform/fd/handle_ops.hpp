#pragma once
// Handle-relative operations on owned trees: one final component at a time
// under an open directory descriptor, links never followed, every rename and
// removal preceded by a check that the name still holds the object the caller
// proved, renames never replacing a name. Every descriptor is close-on-exec.
//
// There are no share modes here: between the identity check and the unlinkat
// or renameat2 another process of the same user could swap the name. Owned
// trees are mode 0700, so only that user's processes have this window; it is
// an accepted degradation.

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::platform {

// Why an operation failed: a system error (`code` is the errno, `message`
// empty or our own words for it) or one of our own conditions with a fixed
// message (`code` 0).
struct IoError {
  enum class Kind : std::uint8_t { Os, InvalidInput, InvalidData, TimedOut, Unsupported, Other };
  Kind kind = Kind::Os;
  int code = 0;
  std::string message;

  static IoError os(int error) { return IoError{Kind::Os, error, {}}; }
  static IoError custom(Kind kind, std::string message) { return IoError{kind, 0, std::move(message)}; }
  [[nodiscard]] bool is_os(int error) const { return kind == Kind::Os && code == error; }
  [[nodiscard]] bool not_found() const { return is_os(ENOENT) || is_os(ENOTDIR); }
  // Our own message, or the system text followed by the code:
  // "No such file or directory (os error 2)".
  [[nodiscard]] std::string text() const;
  bool operator==(const IoError&) const = default;
};

template <typename T>
using IoResult = std::expected<T, IoError>;

// The identity of an object, compared before every rename and removal and
// stored in markers as device and inode numbers.
struct ManagedObjectIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  bool operator==(const ManagedObjectIdentity&) const = default;
};

[[nodiscard]] ManagedObjectIdentity identity_of(const struct stat& status);

// A final component: not empty, not "." or "..", no '/', '\\', ':' or NUL.
[[nodiscard]] bool is_final_component(std::string_view name);

// fstatat without following a final link; fstat of a descriptor.
[[nodiscard]] IoResult<struct stat> stat_at(Sys& sys, int dir, const std::string& name);
[[nodiscard]] IoResult<struct stat> stat_fd(Sys& sys, int fd);
[[nodiscard]] IoResult<ManagedObjectIdentity> identity_fd(Sys& sys, int fd);

// A named child directory (O_DIRECTORY|O_NOFOLLOW): a link at the name fails
// with ELOOP or ENOTDIR.
[[nodiscard]] IoResult<UniqueFd> open_directory_at(Sys& sys, int dir, const std::string& name);
// A directory by path, links in the path followed.
[[nodiscard]] IoResult<UniqueFd> open_directory_path(Sys& sys, const std::string& path);
// A named child file opened with `access` (O_RDONLY, O_WRONLY or O_RDWR,
// optionally with O_CREAT|O_EXCL and `mode`), O_NOFOLLOW and O_NONBLOCK so a
// FIFO never blocks. The caller checks the kind with `stat_fd`.
[[nodiscard]] IoResult<UniqueFd> open_file_at(Sys& sys, int dir, const std::string& name, int access, mode_t mode = 0);
// An O_PATH descriptor of any entry, a link itself included.
[[nodiscard]] IoResult<UniqueFd> open_path_at(Sys& sys, int dir, const std::string& name);
// A fresh open file description of the same directory (its own offset),
// checked to be the same object.
[[nodiscard]] IoResult<UniqueFd> reopen_directory(Sys& sys, int dir);

// Gives the directory owner read, write and search permission when any of
// them is missing.
[[nodiscard]] IoResult<void> make_directory_owner_accessible(Sys& sys, int dir);
// Opens a child directory for emptying it: when the directory denies us
// (mode 0000 or 0555 left by a test), it is reached through O_PATH, given
// u+rwx through /proc/self/fd and opened again; the object opened in the end
// must be the one first inspected. The result is owner-accessible.
[[nodiscard]] IoResult<UniqueFd> open_directory_for_removal(Sys& sys, int parent, const std::string& name);

// Sets the permission bits of the child directory `name` of `dir` to
// `mode` (& 07777) unless it has them already. The directory is reached
// through O_PATH, so one that denies its owner everything is changed too; a
// link or any other kind at the name fails with ENOTDIR.
[[nodiscard]] IoResult<void> set_directory_mode_at(Sys& sys, int dir, const std::string& name, mode_t mode);

// One entry of a directory listing ("." and ".." are never returned).
struct DirectoryEntry {
  std::string name;
  unsigned char type = 0;  // DT_* of the listing, DT_UNKNOWN when the file system gives none
  std::uint64_t inode = 0;
};

// Listing through getdents64 into a 64 KiB buffer, on a description of its
// own so that no other reader shares its offset. One thread at a time.
class DirectoryEnumeration {
 public:
  [[nodiscard]] static IoResult<DirectoryEnumeration> open(Sys& sys, int dir);
  // Lists through `fd`, a descriptor just opened by the caller and shared
  // with no one.
  [[nodiscard]] static DirectoryEnumeration adopt(Sys& sys, UniqueFd fd);
  // The next entry, none at the end.
  [[nodiscard]] IoResult<std::optional<DirectoryEntry>> next();
  [[nodiscard]] int fd() const { return fd_.get(); }
  // Ends the listing and hands its descriptor to the caller.
  [[nodiscard]] UniqueFd take_fd() && { return std::move(fd_); }

 private:
  DirectoryEnumeration(Sys& sys, UniqueFd fd);
  Sys* sys_;
  UniqueFd fd_;
  // Left uninitialised: the kernel fills what is read, and a reset lists
  // every directory of a worker after each mutant.
  std::unique_ptr<char[]> buffer_;
  std::size_t offset_ = 0;
  std::size_t filled_ = 0;
  bool end_ = false;
};

// unlinkat after checking that `name` still holds `expected`; a directory is
// removed with AT_REMOVEDIR. "remove target identity changed" otherwise.
[[nodiscard]] IoResult<void> remove_child_by_identity(Sys& sys, int dir, const std::string& name,
                                                      const ManagedObjectIdentity& expected);
// unlinkat of the entry `name` of `dir` that the caller's own inspection
// (fstatat, links not followed) found as `inspected` right before, with
// nothing else done in between: that inspection is the identity check, so
// a walk that stats every entry anyway proves it once instead of twice. A
// directory is removed with AT_REMOVEDIR.
[[nodiscard]] IoResult<void> remove_inspected_child(Sys& sys, int dir, const std::string& name,
                                                    const struct stat& inspected);
// renameat2(RENAME_NOREPLACE) after checking that `name` under `from_dir`
// still holds `expected` ("rename source identity changed"). An existing
// destination fails with EEXIST; a file system without RENAME_NOREPLACE
// fails with EINVAL, never retried as a replacing rename.
[[nodiscard]] IoResult<void> rename_by_identity(Sys& sys, int from_dir, const std::string& name, int to_dir,
                                                const std::string& new_name, const ManagedObjectIdentity& expected);

// pread/pwrite of the whole range, EINTR repeated; a short read at the end
// of the file is returned as the bytes read.
[[nodiscard]] IoResult<std::size_t> pread_full(Sys& sys, int fd, void* buffer, std::size_t size, std::uint64_t offset);
[[nodiscard]] IoResult<void> pwrite_full(Sys& sys, int fd, const void* buffer, std::size_t size, std::uint64_t offset);

}  // namespace zorbek::platform
