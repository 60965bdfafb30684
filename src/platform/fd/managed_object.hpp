#pragma once
// Security of the objects under the managed root: owned by the effective
// uid, mode exactly 0700 (directories) or 0600 (files), no POSIX ACL. Objects
// are created exclusively (mkdirat / O_CREAT|O_EXCL|O_NOFOLLOW) and then set
// to the exact mode, whatever the umask; reopened long-lived objects are
// repaired (mode and ACLs), never given a new owner.

#include <cstdint>
#include <string>

#include "platform/fd/handle_ops.hpp"

namespace zorbek::platform {

enum class ManagedCreateKind : std::uint8_t { ReadWriteFile, WriteFile, Directory };

// The exact mode of a managed object.
[[nodiscard]] constexpr mode_t managed_mode(bool directory) { return directory ? 0700 : 0600; }

// Creates `name` under `dir`; EEXIST when it exists (the existing object is
// left alone). A directory is returned opened O_RDONLY|O_DIRECTORY. An
// object that cannot be made exactly ours is removed again and the failure
// returned.
[[nodiscard]] IoResult<UniqueFd> create_managed_object(Sys& sys, int dir, const std::string& name,
                                                       ManagedCreateKind kind);

// "managed object is not owned by the current user" unless the owner is the
// effective uid.
[[nodiscard]] IoResult<void> check_owned_by_current_user(Sys& sys, int fd);

// Owner check, then the exact mode and no ACL entries.
[[nodiscard]] IoResult<void> secure_managed_object(Sys& sys, int fd, bool directory);

}  // namespace zorbek::platform
