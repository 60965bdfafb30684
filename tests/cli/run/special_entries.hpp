#pragma once
// Entries that are not regular files, made at a path inside a test's own
// temporary directory: the kinds a metrics destination may turn out to be.
// The device is a fresh node with the numbers of the null device, so a test
// can check that it survives without ever going near the system's own.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "cli/run/run_metrics.hpp"

namespace zorbek::cli::run::testing {

enum class SpecialKind { CharacterDevice, Fifo, Socket, Directory, LinkToFile, DanglingLink };

struct SpecialEntry {
  SpecialKind kind;
  const char* word;  // how a refusal names it
};

inline const std::vector<SpecialEntry>& special_entries() {
  static const std::vector<SpecialEntry> entries = {
      {SpecialKind::CharacterDevice, "character device"},
      {SpecialKind::Fifo, "FIFO"},
      {SpecialKind::Socket, "socket"},
      {SpecialKind::Directory, "directory"},
      {SpecialKind::LinkToFile, "symbolic link"},
      {SpecialKind::DanglingLink, "symbolic link"},
  };
  return entries;
}

// Makes `kind` at `path` (a link points at a regular file `path` + ".target",
// made here, or at a name that does not exist). False when the system does
// not let this process make it (a device node without the privilege).
inline bool make_special_entry(const std::filesystem::path& path, SpecialKind kind) {
  switch (kind) {
    case SpecialKind::CharacterDevice: return ::mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
    case SpecialKind::Fifo: return ::mkfifo(path.c_str(), 0600) == 0;
    case SpecialKind::Socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path.native().size() >= sizeof(address.sun_path)) {
        return false;
      }
      std::memcpy(address.sun_path, path.c_str(), path.native().size());
      const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
      if (fd >= 0) {
        ::close(fd);
      }
      return bound;
    }
    case SpecialKind::Directory: return ::mkdir(path.c_str(), 0700) == 0;
    case SpecialKind::LinkToFile: {
      const std::string target = path.string() + ".target";
      const int fd = ::creat(target.c_str(), 0600);
      if (fd < 0) {
        return false;
      }
      ::close(fd);
      return ::symlink(target.c_str(), path.c_str()) == 0;
    }
    case SpecialKind::DanglingLink: return ::symlink((path.string() + ".nowhere").c_str(), path.c_str()) == 0;
  }
  return false;
}

// What a path holds, link not followed: kind and inode, for "still the
// same entry" checks.
struct EntryStamp {
  mode_t type = 0;
  ino_t inode = 0;
  std::string link_target;
  bool operator==(const EntryStamp&) const = default;
};

inline void PrintTo(const EntryStamp& stamp, std::ostream* out) {
  *out << "EntryStamp{type=0" << std::oct << stamp.type << std::dec << ", inode=" << stamp.inode
       << ", link=" << stamp.link_target << "}";
}

inline EntryStamp entry_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return {};
  }
  EntryStamp stamp{st.st_mode & S_IFMT, st.st_ino, {}};
  if (S_ISLNK(st.st_mode)) {
    stamp.link_target = std::filesystem::read_symlink(path).string();
  }
  return stamp;
}

}  // namespace zorbek::cli::run::testing

namespace zorbek::cli::run {

inline void PrintTo(const PendingDiagnostic& diagnostic, std::ostream* out) {
  *out << diagnostic.code << ": " << diagnostic.message;
}

}  // namespace zorbek::cli::run
