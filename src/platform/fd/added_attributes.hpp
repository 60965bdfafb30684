#pragma once
// What a process may leave on a file or directory of its own besides its
// bytes, mode and names: `user.*` extended attributes, POSIX ACLs
// (`system.posix_acl_access`, and `system.posix_acl_default` on a
// directory, which every entry made in it later inherits), and the inode
// flags of `chattr` (no-dump, no-atime, synchronous writes, ...). A worker
// copy takes none of them from its project (copies carry bytes and modes
// only), so an entry of a copy carries no `user.*` attribute, and the ACLs
// and flags its snapshot entry has, which the file system gave both alike
// (a folder above both may hand them a default ACL). Other name spaces
// (`trusted.*`, `security.*`) are the system's or a privileged process's,
// and left alone.

#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"

namespace zorbek::platform {

// The flags compared and put back: those an owner may set, and
// immutable and append-only, which only a privileged process can set (and
// only a privileged one clear). Flags that record how a file is stored
// (extents, inline data, encryption, ...) are the file system's.
[[nodiscard]] int settable_entry_flags();

// Whether the entry open at `fd` carries what the entry open at `model`
// does not: a `user.*` attribute, another ACL, or another value of the
// settable flags. A file system without flags or extended attributes gives
// none. Any open descriptor serves (read-only too).
[[nodiscard]] IoResult<bool> carries_added_attributes(Sys& sys, int fd, int model);

// Gives the entry open at `fd` the settable flags of `model`. Needs only
// ownership (and privilege where immutable or append-only change), so it
// comes first: an immutable entry refuses every other change.
[[nodiscard]] IoResult<void> put_flags_back(Sys& sys, int fd, int model);
// Removes every `user.*` attribute of the entry open at `fd`. Needs write
// permission on the entry: the caller grants it first.
[[nodiscard]] IoResult<void> remove_user_attributes(Sys& sys, int fd);
// Gives the entry open at `fd` the ACLs of `model`: each one `model` has is
// copied, each other one removed. Needs only ownership.
[[nodiscard]] IoResult<void> put_acls_back(Sys& sys, int fd, int model);
// All three, in that order (an ACL changes no mode: the caller puts the
// mode back after).
[[nodiscard]] IoResult<void> remove_added_attributes(Sys& sys, int fd, int model);

}  // namespace zorbek::platform
