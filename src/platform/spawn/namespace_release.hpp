#pragma once
// The last hold on a child's mount namespace, let go of away from the caller.
// When the last process of a mount namespace ends, the kernel tears it down
// in that process's exit, and the teardown waits for a grace period of the
// kernel's (the better part of a millisecond, longer on a busy machine): the
// parent sees the exit only after it. A spawner that holds the namespace
// itself (a descriptor of it open) moves the teardown to the close of
// that descriptor, which this closes on a thread of its own.

#include <sys/types.h>

#include "platform/fd/unique_fd.hpp"

namespace zorbek::platform {

// The mount namespace of `pid` (our child, whose pidfd is `pidfd`), held
// open: asked of the pidfd, which needs no lookup in /proc, and through
// /proc/<pid>/ns/mnt on a kernel that does not know that request. Invalid
// when it cannot be opened (the child has ended, say): the teardown then
// stays in the child's exit, which is slower but no less sound.
[[nodiscard]] UniqueFd hold_mount_namespace(pid_t pid, int pidfd);

// Closes `namespace_fd` on the releasing thread, started at first use and
// kept for the life of the process; closes it here when that thread cannot
// be started or is already far behind. Thread-safe.
void release_mount_namespace(UniqueFd namespace_fd);

}  // namespace zorbek::platform
