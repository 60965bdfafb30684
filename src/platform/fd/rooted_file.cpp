/*
 * Reads or hashes regular files, named by a path below an open directory or by a plain path, and
 * reports failures with a kind that callers can branch on. A path below a directory is walked one
 * component at a time, with "." and ".." refused and links not followed, so the walk stays below
 * it. Both ways end in one shared open that tests the kind on the descriptor. One read loop then
 * feeds blocks to a sink that appends, appends up to a bound, or hashes.
 */
#include "platform/fd/rooted_file.hpp"

#include "util/expected.hpp"
#include "util/path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <string>
#include <type_traits>

namespace zorbek::platform {
namespace {

RootedFileError system_error(std::string_view what, int error_number) {
  return RootedFileError{RootedFileError::Kind::io, std::string(what) + ": " + std::strerror(error_number)};
}

// ENOTDIR counts as missing too: below a plain file nothing can exist.
bool is_missing(int error_number) { return error_number == ENOENT || error_number == ENOTDIR; }

// Opens `name` in `parent` for reading, without waiting on a FIFO, checked to
// be a regular file.
std::expected<UniqueFd, RootedFileError> open_regular_entry(int parent, const char* name, int extra_flags) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, so the kind test below can
  // refuse it.
  const int fd = ::openat(parent, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | extra_flags);
  if (fd < 0) {
    const int error_number = errno;
    if (is_missing(error_number)) {
      return std::unexpected(RootedFileError{RootedFileError::Kind::not_found, "not found"});
    }
    if (error_number == ELOOP) {
      return std::unexpected(RootedFileError{RootedFileError::Kind::not_regular, "is a symbolic link"});
    }
    return std::unexpected(system_error("cannot open", error_number));
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) {
    return std::unexpected(system_error("cannot inspect", errno));
  }
  // Tested on the open descriptor, so the answer holds for the object that will be read, whatever
  // happens to the name.
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(RootedFileError{RootedFileError::Kind::not_regular,
                                           "is a " + std::string(file_kind_word(st.st_mode)) + ", not a regular file"});
  }
  return file;
}

// Opens the final component of `path` below `dir_fd` for reading, checked
// to be a regular file.
std::expected<UniqueFd, RootedFileError> open_regular_at(int dir_fd, std::string_view path) {
  // Owns the directory the walk has reached. `parent` only borrows: first the caller's `dir_fd`,
  // which is not closed here, then `current`.
  UniqueFd current;
  int parent = dir_fd;
  // A path has at least one component; each is checked as the walk reaches it.
  const util::PathComponents parts = util::path_components(path, util::PathSeparators::Slash);
  auto part = parts.begin();
  // For "a/b/c" the walk opens a below `dir_fd`, b below a, and hands c to open_regular_entry. The
  // file's descriptor does not depend on its directories, which may close on return.
  while (true) {
    // Copied because openat needs a NUL after the name, and a component inside the path has none.
    const std::string name(*part);
    if (name.empty() || name == "." || name == "..") {
      return std::unexpected(
          RootedFileError{RootedFileError::Kind::not_found, "path has an empty, \".\" or \"..\" component"});
    }
    if (++part == parts.end()) {
      return open_regular_entry(parent, name.c_str(), O_NOFOLLOW);
    }
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      const int error_number = errno;
      if (is_missing(error_number)) {
        return std::unexpected(RootedFileError{RootedFileError::Kind::not_found, "not found"});
      }
      if (error_number == ELOOP) {
        return std::unexpected(RootedFileError{RootedFileError::Kind::not_regular, "lies below a symbolic link"});
      }
      return std::unexpected(system_error("cannot open directory", error_number));
    }
    // Replaced only after the child is open, since the openat above still needed the old parent.
    current = UniqueFd(fd);
    parent = current.get();
  }
}

// Reads from the descriptor's current offset to the end of the file. A block points into the local
// buffer and is valid only during the call, so a sink must copy what it keeps. Stopping early
// counts as success; a sink that stops has to record why.
template <typename Sink>
std::expected<void, RootedFileError> read_all(int fd, Sink&& sink) {
  char buffer[64 * 1024];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(system_error("cannot read", errno));
    }
    if (got == 0) {
      return {};
    }
    const std::string_view block(buffer, static_cast<std::size_t>(got));
    // A sink that answers false has seen enough.
    if constexpr (std::is_same_v<decltype(sink(block)), bool>) {
      if (!sink(block)) {
        return {};
      }
    } else {
      sink(block);
    }
  }
}

std::expected<std::string, RootedFileError> read_at_most(int fd, std::size_t max_bytes) {
  std::string contents;
  bool over = false;
  // One block past the bound is enough to know the file is too large; the
  // rest is never read.
  ZORBEK_TRY(read_all(fd, [&](std::string_view block) {
    // The contents never exceed the bound, so the subtraction cannot wrap. With a bound of 100000
    // the first block of 65536 fits and leaves 34464; a second of 65536 is over. A file of exactly
    // the bound is accepted. Counting bytes read, not the reported size, also covers a file that
    // grows.
    if (block.size() > max_bytes - contents.size()) {
      over = true;
      return false;
    }
    contents.append(block);
    return true;
  }));
  if (over) {
    return std::unexpected(
        RootedFileError{RootedFileError::Kind::too_large, "is larger than " + std::to_string(max_bytes) + " bytes"});
  }
  return contents;
}

}  // namespace

std::expected<UniqueFd, RootedFileError> open_directory(std::string_view path) {
  // An empty path means the working directory. The copy gives open the NUL that a string_view may
  // lack.
  const std::string text(path.empty() ? std::string_view(".") : path);
  const int fd = ::open(text.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int error_number = errno;
    if (error_number == ENOENT) {
      return std::unexpected(
          RootedFileError{RootedFileError::Kind::not_found, text + ": " + std::strerror(error_number)});
    }
    // Unlike in the walk below a directory, something that exists but is no directory is kept
    // apart from a missing path.
    if (error_number == ENOTDIR) {
      return std::unexpected(
          RootedFileError{RootedFileError::Kind::not_regular, text + ": " + std::strerror(error_number)});
    }
    return std::unexpected(system_error(text, error_number));
  }
  return UniqueFd(fd);
}

std::expected<std::string, RootedFileError> read_file_at(int dir_fd, std::string_view path) {
  ZORBEK_TRY_ASSIGN(UniqueFd file, open_regular_at(dir_fd, path));
  std::string contents;
  // Room for the whole file at once: growing by doubling would copy it and
  // touch about twice its size in fresh memory. A file that grows meanwhile
  // is still read to its end.
  struct stat st {};
  // The size is only a hint: if fstat fails or reports 0, as for many /proc files, the string
  // grows as blocks arrive.
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) {
    contents.reserve(static_cast<std::size_t>(st.st_size));
  }
  ZORBEK_TRY(read_all(file.get(), [&](std::string_view block) { contents.append(block); }));
  return contents;
}

// The path is opened in one call from the working directory, so `link` governs only its last
// component; links earlier in it are followed.
std::expected<std::string, RootedFileError> read_bounded_file(std::string_view path, std::size_t max_bytes,
                                                              FinalLink link) {
  const std::string text(path);
  ZORBEK_TRY_ASSIGN(UniqueFd file,
                    open_regular_entry(AT_FDCWD, text.c_str(), link == FinalLink::refuse ? O_NOFOLLOW : 0));
  return read_at_most(file.get(), max_bytes);
}

std::expected<std::string, RootedFileError> read_bounded_file_at(int dir_fd, std::string_view path,
                                                                 std::size_t max_bytes) {
  ZORBEK_TRY_ASSIGN(UniqueFd file, open_regular_at(dir_fd, path));
  return read_at_most(file.get(), max_bytes);
}

// Blocks go straight into the hasher, so memory use does not grow with the file. The digest covers
// the bytes alone, not name or mode.
std::expected<util::Digest32, RootedFileError> hash_file_at(int dir_fd, std::string_view path) {
  ZORBEK_TRY_ASSIGN(UniqueFd file, open_regular_at(dir_fd, path));
  util::Blake3Hasher hasher;
  ZORBEK_TRY(read_all(file.get(), [&](std::string_view block) { hasher.update(block); }));
  return hasher.finalize();
}

std::string_view file_kind_word(unsigned mode) {
  // The mask removes the permission bits: 0100644 becomes 0100000, a regular file.
  switch (mode & S_IFMT) {
    case S_IFREG: return "regular file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symbolic link";
    case S_IFIFO: return "FIFO";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    default: return "special file";
  }
}

}  // namespace zorbek::platform
