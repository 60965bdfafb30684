#include "platform/fd/added_attributes.hpp"

#include <linux/fs.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::platform {
namespace {

constexpr std::string_view k_user_prefix = "user.";

// The errors of a file system that keeps no flags or no extended
// attributes: nothing can have been added there.
bool unsupported(int error) { return error == ENOTTY || error == ENOTSUP || error == EOPNOTSUPP || error == EINVAL; }

// The entry's settable flags; zero where the file system keeps none.
IoResult<int> flags_of(Sys& sys, int fd) {
  int flags = 0;
  if (sys.fgetflags(fd, &flags) != 0) {
    if (unsupported(errno)) {
      return 0;
    }
    return std::unexpected(IoError::os(errno));
  }
  return flags & settable_entry_flags();
}

// The `user.*` names of the entry.
IoResult<std::vector<std::string>> user_attributes(Sys& sys, int fd) {
  std::vector<char> names(1024);
  long size = 0;
  for (;;) {
    size = sys.flistxattr(fd, names.data(), names.size());
    if (size >= 0) {
      break;
    }
    if (errno == ERANGE && names.size() < (std::size_t{1} << 20)) {
      names.resize(names.size() * 4);
      continue;
    }
    if (unsupported(errno)) {
      return std::vector<std::string>();
    }
    return std::unexpected(IoError::os(errno));
  }
  std::vector<std::string> found;
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string_view name(names.data() + at);
    if (name.starts_with(k_user_prefix)) {
      found.emplace_back(name);
    }
    at += name.size() + 1;
  }
  return found;
}

}  // namespace

int settable_entry_flags() {
  return FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL |
         FS_NOATIME_FL | FS_NOCOMP_FL | FS_DIRSYNC_FL | FS_TOPDIR_FL | FS_PROJINHERIT_FL;
}

IoResult<bool> carries_added_attributes(Sys& sys, int fd, int model) {
  auto names = user_attributes(sys, fd);
  if (!names) {
    return std::unexpected(names.error());
  }
  if (!names->empty()) {
    return true;
  }
  auto flags = flags_of(sys, fd);
  if (!flags) {
    return std::unexpected(flags.error());
  }
  auto expected = flags_of(sys, model);
  if (!expected) {
    return std::unexpected(expected.error());
  }
  return *flags != *expected;
}

IoResult<void> put_flags_back(Sys& sys, int fd, int model) {
  auto expected = flags_of(sys, model);
  if (!expected) {
    return std::unexpected(expected.error());
  }
  int flags = 0;
  if (sys.fgetflags(fd, &flags) != 0) {
    if (unsupported(errno)) {
      return {};
    }
    return std::unexpected(IoError::os(errno));
  }
  if ((flags & settable_entry_flags()) != *expected &&
      sys.fsetflags(fd, (flags & ~settable_entry_flags()) | *expected) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

IoResult<void> remove_user_attributes(Sys& sys, int fd) {
  auto names = user_attributes(sys, fd);
  if (!names) {
    return std::unexpected(names.error());
  }
  for (const std::string& name : *names) {
    if (sys.fremovexattr(fd, name.c_str()) != 0 && errno != ENODATA) {
      return std::unexpected(IoError::os(errno));
    }
  }
  return {};
}

IoResult<void> remove_added_attributes(Sys& sys, int fd, int model) {
  if (auto put = put_flags_back(sys, fd, model); !put) {
    return put;
  }
  return remove_user_attributes(sys, fd);
}

}  // namespace zorbek::platform
