/*
 * Judges the files beside a database from their metadata alone, through the given Sys, without
 * opening one. check_side_files builds each path and passes it to check_side_file, whose first
 * refusal ends the walk. No state is kept, so an answer describes only the moment of the look.
 */
#include "cli/sqlite/side_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zorbek::cli::sqlite {

std::string_view file_kind_text(unsigned mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFIFO: return "a FIFO";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a regular file";
  }
}

std::expected<void, SideFileError> check_side_file(platform::Sys& sys, const std::string& path, SideFileLimit limit) {
  struct stat status {};
  if (sys.fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    // Saved at once, because formatting the message may change errno.
    const int error = errno;
    if (error == ENOENT) {
      return {};
    }
    return std::unexpected(SideFileError{path, fmt::format("cannot be examined: {}", std::strerror(error)), error});
  }
  // Tested before the regular-file check, which would refuse a link too, so that a link gets its
  // own shorter text.
  if (S_ISLNK(status.st_mode)) {
    return std::unexpected(SideFileError{path, "is a symbolic link"});
  }
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(
        SideFileError{path, fmt::format("is {}, not a regular file", file_kind_text(status.st_mode))});
  }
  // A size equal to the limit passes: with 1 << 30, 1073741824 bytes are accepted and 1073741825
  // refused.
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > limit.bytes) {
    return std::unexpected(SideFileError{path, fmt::format("is larger than {} bytes", limit.bytes)});
  }
  return {};
}

std::expected<void, SideFileError> check_side_files(platform::Sys& sys, std::string_view database,
                                                    SideFileLimit limit) {
  const std::string base(database);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    if (auto checked = check_side_file(sys, base + suffix, limit); !checked) {
      return checked;
    }
  }
  return {};
}

}  // namespace zorbek::cli::sqlite
