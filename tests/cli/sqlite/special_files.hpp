#pragma once
// Files of every kind a side file of a store must not be, made at a path for
// the store suites' tables: a FIFO, a character device, a socket, a
// directory, a symbolic link, and a regular file one byte over a limit
// (sparse, so it costs nothing).

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

namespace zorbek::cli::sqlite::testing {

enum class SpecialKind { Fifo, CharDevice, Socket, Directory, Link, TooLarge };

// Makes `kind` at `path`; false when this machine does not let it be made
// (a device node needs the right to make one). A link points at a regular
// file beside `path`, whose name it returns through `link_target`.
inline bool make_special(const std::string& path, SpecialKind kind, std::uint64_t limit,
                         std::string* link_target = nullptr) {
  switch (kind) {
    case SpecialKind::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case SpecialKind::CharDevice: return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 5)) == 0;
    case SpecialKind::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.size() >= sizeof(address.sun_path)) {
        return false;
      }
      std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
      if (fd >= 0) {
        ::close(fd);
      }
      return bound;
    }
    case SpecialKind::Directory: return ::mkdir(path.c_str(), 0700) == 0;
    case SpecialKind::Link: {
      const std::string target = path + ".target";
      const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        return false;
      }
      ::close(fd);
      if (link_target != nullptr) {
        *link_target = target;
      }
      return ::symlink(target.c_str(), path.c_str()) == 0;
    }
    case SpecialKind::TooLarge: {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        return false;
      }
      const bool sized = ::ftruncate(fd, static_cast<off_t>(limit + 1)) == 0;
      ::close(fd);
      return sized;
    }
  }
  return false;
}

// How a refusal names the kind, after the path.
inline std::string special_problem(SpecialKind kind, std::uint64_t limit) {
  switch (kind) {
    case SpecialKind::Fifo: return "is a FIFO, not a regular file";
    case SpecialKind::CharDevice: return "is a character device, not a regular file";
    case SpecialKind::Socket: return "is a socket, not a regular file";
    case SpecialKind::Directory: return "is a directory, not a regular file";
    case SpecialKind::Link: return "is a symbolic link";
    case SpecialKind::TooLarge: return "is larger than " + std::to_string(limit) + " bytes";
  }
  return {};
}

inline constexpr SpecialKind k_special_kinds[] = {SpecialKind::Fifo,   SpecialKind::CharDevice,
                                                  SpecialKind::Socket, SpecialKind::Directory,
                                                  SpecialKind::Link,   SpecialKind::TooLarge};

}  // namespace zorbek::cli::sqlite::testing
