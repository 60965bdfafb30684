/*
 * Takes and drops flock locks through `Sys`, and binds or probes an abstract socket that marks a
 * live owner. Creator and prober build the address with the same helper, so equal uuids under one
 * effective user meet at one name. The prober only connects: the errno, or the peer's credentials,
 * gives the answer, and no data is exchanged.
 */
#include "platform/lock/file_lock.hpp"

#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace zorbek::platform {

IoResult<LockAttempt> try_lock_exclusive(Sys& sys, int fd) {
  for (;;) {
    if (sys.flock(fd, LOCK_EX | LOCK_NB) == 0) {
      return LockAttempt::Acquired;
    }
    if (errno == EWOULDBLOCK) {
      return LockAttempt::Busy;
    }
    // A signal that interrupts the call says nothing about the holder, so only EINTR goes round
    // again.
    if (errno != EINTR) {
      return std::unexpected(IoError::os(errno));
    }
  }
}

IoResult<void> unlock_file(Sys& sys, int fd) {
  if (sys.flock(fd, LOCK_UN) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return {};
}

std::string mutation_barrier_name(std::string_view uuid) {
  return fmt::format("zorbek-workspace-mutation-{}-{}", ::geteuid(), uuid);
}

namespace {

// Every byte within the returned length counts as part of an abstract name, so trailing zeros must
// stay out of it. With euid 1000 and a 36-character uuid the name has 67 bytes and the length is 2
// + 1 + 67 = 70.
socklen_t abstract_address(std::string_view uuid, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string name = mutation_barrier_name(uuid);
  const std::size_t length = std::min(name.size(), sizeof address.sun_path - 1);
  std::memcpy(address.sun_path + 1, name.data(), length);  // sun_path[0] == 0: the abstract namespace
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
}

}  // namespace

IoResult<UniqueFd> create_mutation_barrier(std::string_view uuid) {
  UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd.valid()) {
    return std::unexpected(IoError::os(errno));
  }
  sockaddr_un address{};
  const socklen_t length = abstract_address(uuid, address);
  if (::bind(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE) {
      return std::unexpected(IoError{IoError::Kind::Os, EEXIST, "managed-root mutation barrier already exists"});
    }
    return std::unexpected(IoError::os(errno));
  }
  // A bound socket that does not listen refuses connections, which the probe reads as no holder.
  if (::listen(socket_fd.get(), SOMAXCONN) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return socket_fd;
}

IoResult<bool> mutation_barrier_exists(std::string_view uuid) {
  // Non-blocking, so a full queue gives EAGAIN at once instead of a wait.
  UniqueFd socket_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!socket_fd.valid()) {
    return std::unexpected(IoError::os(errno));
  }
  sockaddr_un address{};
  const socklen_t length = abstract_address(uuid, address);
  int connected = 0;
  do {
    connected = ::connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) {
    if (errno == ECONNREFUSED || errno == ENOENT) {
      return false;
    }
    if (errno == EAGAIN) {
      return true;  // held, its queue full: still alive
    }
    return std::unexpected(IoError::os(errno));
  }
  // Abstract names carry no file permissions, so another user's socket may answer; it counts as
  // not held.
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(socket_fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return std::unexpected(IoError::os(errno));
  }
  return peer.uid == ::geteuid();
}

}  // namespace zorbek::platform
