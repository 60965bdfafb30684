#pragma once
// Whole-file locks between processes of one user, and the mutation barrier
// that tells a live run root from an abandoned one.
//
// Locks are flock locks: they belong to the open file description, so a
// second open of the same file (in this process or another) conflicts, and
// closing an unrelated descriptor of the file never drops them (classic
// fcntl record locks would). They need a local file system: the managed root
// must not live on NFS or similar.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::platform {

enum class LockAttempt : std::uint8_t { Acquired, Busy };

// flock(LOCK_EX|LOCK_NB): Busy when another description holds the file.
[[nodiscard]] IoResult<LockAttempt> try_lock_exclusive(Sys& sys, int fd);
[[nodiscard]] IoResult<void> unlock_file(Sys& sys, int fd);

// The barrier of a run root: an abstract AF_UNIX socket named
// "\0zorbek-workspace-mutation-<euid>-<uuid>", bound and listening for as
// long as the run root's owner keeps the descriptor. The kernel frees the
// name when the owner's process ends, however it ends, so a crashed owner
// never leaves a barrier behind. Sockets are not reached through `Sys`.
[[nodiscard]] std::string mutation_barrier_name(std::string_view uuid);
// AlreadyExists (EEXIST, "managed-root mutation barrier already exists")
// when the name is bound.
[[nodiscard]] IoResult<UniqueFd> create_mutation_barrier(std::string_view uuid);
// True when the name is held by a process of our effective user (the peer's
// SO_PEERCRED uid) or held but too busy to answer; false when nobody holds it.
[[nodiscard]] IoResult<bool> mutation_barrier_exists(std::string_view uuid);

}  // namespace zorbek::platform
