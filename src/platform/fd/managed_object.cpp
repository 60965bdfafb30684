/*
 * Creates objects private to the effective user and brings existing ones to that state. A new
 * object is made exclusively, opened, and passed through the same securing step that serves
 * existing descriptors: owner, kind, exact mode, then ACLs. When a new object cannot be opened or
 * secured it is unlinked again, and one error reports both the cause and a failed rollback.
 */
#include "platform/fd/managed_object.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <vector>

namespace zorbek::platform {

IoResult<void> check_owned_by_current_user(Sys& sys, int fd) {
  auto status = stat_fd(sys, fd);
  if (!status) {
    return std::unexpected(status.error());
  }
  if (status->st_uid != ::geteuid()) {
    // Kind Os with our own words: is_os(EPERM) holds, while text() gives the message.
    return std::unexpected(IoError{IoError::Kind::Os, EPERM, "managed object is not owned by the current user"});
  }
  return {};
}

namespace {

IoResult<void> remove_acl_entries(Sys& sys, int fd) {
  std::vector<char> names(4096);
  const long size = sys.flistxattr(fd, names.data(), names.size());
  if (size < 0) {
    // Without extended attributes there is no ACL to remove.
    if (errno == ENOTSUP || errno == EOPNOTSUPP) {
      return {};
    }
    return std::unexpected(IoError::os(errno));
  }
  // The names lie in a row, each ended by a NUL: after "user.a" at 0 the next begins at 7. The
  // list is a copy, so removals do not shift it.
  for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
    const std::string_view name(names.data() + at);
    if (name.starts_with("system.posix_acl_")) {
      // ENODATA means the ACL is already gone, which is the state wanted.
      if (sys.fremovexattr(fd, std::string(name).c_str()) != 0 && errno != ENODATA) {
        return std::unexpected(IoError::os(errno));
      }
    }
    at += name.size() + 1;
  }
  return {};
}

}  // namespace

IoResult<void> secure_managed_object(Sys& sys, int fd, bool directory) {
  // The owner check comes first so that an object of another user is refused before anything on it
  // changes.
  if (auto owned = check_owned_by_current_user(sys, fd); !owned) {
    return owned;
  }
  auto status = stat_fd(sys, fd);
  if (!status) {
    return std::unexpected(status.error());
  }
  // The second half catches what is neither: a FIFO with `directory` false passes the first
  // comparison and fails here.
  if (S_ISDIR(status->st_mode) != directory || (!directory && !S_ISREG(status->st_mode))) {
    return std::unexpected(IoError::custom(IoError::Kind::Other, "managed object identity changed"));
  }
  if ((status->st_mode & 07777) != managed_mode(directory) && sys.fchmod(fd, managed_mode(directory)) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return remove_acl_entries(sys, fd);
}

IoResult<UniqueFd> create_managed_object(Sys& sys, int dir, const std::string& name, ManagedCreateKind kind) {
  if (!is_final_component(name)) {
    return std::unexpected(
        IoError::custom(IoError::Kind::InvalidInput, "managed object name is not one direct component"));
  }
  const bool directory = kind == ManagedCreateKind::Directory;
  IoResult<UniqueFd> opened;
  if (directory) {
    if (sys.mkdirat(dir, name.c_str(), managed_mode(true)) != 0) {
      return std::unexpected(IoError::os(errno));
    }
    opened = open_directory_at(sys, dir, name);
  } else {
    const int access = kind == ManagedCreateKind::ReadWriteFile ? O_RDWR : O_WRONLY;
    opened = open_file_at(sys, dir, name, access | O_CREAT | O_EXCL, managed_mode(false));
    // Nothing was created, so there is nothing to undo; going on to the rollback after EEXIST
    // would remove someone else's file.
    if (!opened) {
      return opened;
    }
  }
  IoResult<void> secured =
      opened ? secure_managed_object(sys, opened->get(), directory) : IoResult<void>(std::unexpected(opened.error()));
  if (secured) {
    return opened;
  }
  // Undo the creation; the caller hears of both failures.
  IoError error = secured.error();
  if (sys.unlinkat(dir, name.c_str(), directory ? AT_REMOVEDIR : 0) != 0) {
    // text() is taken before the message is replaced, so the first cause stays readable; kind and
    // code still describe that cause.
    error.message = error.text() + "; secondary created-object rollback failure: " + IoError::os(errno).text();
  }
  return std::unexpected(error);
}

}  // namespace zorbek::platform
