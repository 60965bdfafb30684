#include "platform/fd/added_attributes.hpp"

#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::platform {
namespace {

constexpr std::string_view k_user_prefix = "user.";
constexpr const char* k_acl_names[] = {"system.posix_acl_access", "system.posix_acl_default"};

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

// The value of the ACL `name` of the entry; none when it has none (or its
// file system keeps none).
IoResult<std::optional<std::string>> acl_of(Sys& sys, int fd, const char* name) {
  std::string value(256, '\0');
  for (;;) {
    const long size = sys.fgetxattr(fd, name, value.data(), value.size());
    if (size >= 0) {
      value.resize(static_cast<std::size_t>(size));
      return std::optional<std::string>(std::move(value));
    }
    if (errno == ERANGE && value.size() < (std::size_t{1} << 20)) {
      value.resize(value.size() * 4);
      continue;
    }
    if (errno == ENODATA || unsupported(errno)) {
      return std::optional<std::string>();
    }
    return std::unexpected(IoError::os(errno));
  }
}

// An access ACL without the permissions its entry's mode sets (the
// owner's, the others' and the group class's: the mask's where there is
// one, else the group's), which a mode change rewrites: a copy's modes are
// the project's, its snapshot's are not, and only the rest of the ACL is
// something a process added. A value that is not an ACL stays as it is.
std::string beyond_mode(std::string acl) {
  constexpr std::size_t k_header = 4;
  constexpr std::size_t k_entry = 8;
  constexpr std::uint16_t k_user_obj = 0x01;
  constexpr std::uint16_t k_group_obj = 0x04;
  constexpr std::uint16_t k_mask = 0x10;
  constexpr std::uint16_t k_other = 0x20;
  if (acl.size() < k_header || (acl.size() - k_header) % k_entry != 0) {
    return acl;
  }
  const auto tag_at = [&](std::size_t at) {
    std::uint16_t tag = 0;
    std::memcpy(&tag, acl.data() + at, sizeof tag);
    return tag;
  };
  bool masked = false;
  for (std::size_t at = k_header; at < acl.size(); at += k_entry) {
    masked = masked || tag_at(at) == k_mask;
  }
  for (std::size_t at = k_header; at < acl.size(); at += k_entry) {
    const std::uint16_t tag = tag_at(at);
    if (tag == k_user_obj || tag == k_other || tag == (masked ? k_mask : k_group_obj)) {
      std::memset(acl.data() + at + 2, 0, 2);
    }
  }
  return acl;
}

// The ACL `name` of the entry as compared: an access ACL beyond its mode.
IoResult<std::optional<std::string>> compared_acl(Sys& sys, int fd, const char* name) {
  auto value = acl_of(sys, fd, name);
  if (value && *value && name == k_acl_names[0]) {
    **value = beyond_mode(std::move(**value));
  }
  return value;
}

// Whether the entry's ACLs are another than the model's.
IoResult<bool> acls_differ(Sys& sys, int fd, int model) {
  for (const char* name : k_acl_names) {
    auto found = compared_acl(sys, fd, name);
    if (!found) {
      return std::unexpected(found.error());
    }
    auto expected = compared_acl(sys, model, name);
    if (!expected) {
      return std::unexpected(expected.error());
    }
    if (*found != *expected) {
      return true;
    }
  }
  return false;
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
  auto acls = acls_differ(sys, fd, model);
  if (!acls) {
    return std::unexpected(acls.error());
  }
  if (*acls) {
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

IoResult<void> put_acls_back(Sys& sys, int fd, int model) {
  for (const char* name : k_acl_names) {
    auto found = compared_acl(sys, fd, name);
    if (!found) {
      return std::unexpected(found.error());
    }
    auto expected = compared_acl(sys, model, name);
    if (!expected) {
      return std::unexpected(expected.error());
    }
    if (*found == *expected) {
      continue;
    }
    if (!*expected) {
      // Removing an access ACL leaves the mode as it is.
      if (sys.fremovexattr(fd, name) != 0 && errno != ENODATA) {
        return std::unexpected(IoError::os(errno));
      }
      continue;
    }
    // Setting one sets the mode from it: the entry keeps its own mode,
    // which then sets the permissions the ACL mirrors from it.
    struct stat status {};
    if (sys.fstat(fd, &status) != 0) {
      return std::unexpected(IoError::os(errno));
    }
    auto value = acl_of(sys, model, name);
    if (!value) {
      return std::unexpected(value.error());
    }
    if (!*value) {
      continue;  // the model's went meanwhile
    }
    if (sys.fsetxattr(fd, name, (*value)->data(), (*value)->size(), 0) != 0 ||
        sys.fchmod(fd, status.st_mode & 07777) != 0) {
      return std::unexpected(IoError::os(errno));
    }
  }
  return {};
}

IoResult<void> remove_added_attributes(Sys& sys, int fd, int model) {
  if (auto put = put_flags_back(sys, fd, model); !put) {
    return put;
  }
  if (auto removed = remove_user_attributes(sys, fd); !removed) {
    return removed;
  }
  return put_acls_back(sys, fd, model);
}

}  // namespace zorbek::platform
