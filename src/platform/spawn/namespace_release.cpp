#include "platform/spawn/namespace_release.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

namespace zorbek::platform {
namespace {

// The pidfd request for the process's mount namespace, as a new descriptor
// (close-on-exec); linux/pidfd.h names it only in newer headers.
constexpr unsigned long k_pidfd_get_mnt_namespace = _IO(0xFF, 3);

// More pending closes than this and the caller closes its own: each close
// waits for the kernel, and a queue that only grows would hold descriptors
// without end.
constexpr std::size_t k_pending_release_limit = 64;

// The releasing thread and its queue. Never destroyed, so no static
// destructor races a thread that still releases.
class NamespaceReleaser {
 public:
  // False when the thread cannot be started or the queue is full: the caller
  // closes the descriptor itself.
  bool enqueue(UniqueFd& namespace_fd) {
    std::lock_guard hold(lock_);
    if (pending_.size() >= k_pending_release_limit || !started()) {
      return false;
    }
    pending_.push_back(std::move(namespace_fd));
    wake_.notify_one();
    return true;
  }

 private:
  bool started() {
    if (!tried_) {
      tried_ = true;
      try {
        std::thread([this] { run(); }).detach();
        running_ = true;
      } catch (const std::system_error&) {
        running_ = false;
      }
    }
    return running_;
  }

  [[noreturn]] void run() {
    std::unique_lock hold(lock_);
    for (;;) {
      wake_.wait(hold, [this] { return !pending_.empty(); });
      UniqueFd next = std::move(pending_.front());
      pending_.pop_front();
      hold.unlock();
      std::ignore = next.close();
      hold.lock();
    }
  }

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<UniqueFd> pending_;
  bool tried_ = false;
  bool running_ = false;
};

NamespaceReleaser& namespace_releaser() {
  static auto* releaser = new NamespaceReleaser;
  return *releaser;
}

}  // namespace

UniqueFd hold_mount_namespace(pid_t pid, int pidfd) {
  const int asked = ::ioctl(pidfd, k_pidfd_get_mnt_namespace, 0);
  const int refusal = errno;
  // A kernel older than the request refuses it as an ioctl it does not
  // know (ENOTTY) or an argument it does not take (EINVAL).
  if (asked >= 0 || (refusal != ENOTTY && refusal != EINVAL)) {
    return UniqueFd(asked);
  }
  const std::string path = "/proc/" + std::to_string(pid) + "/ns/mnt";
  return UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
}

void release_mount_namespace(UniqueFd namespace_fd) {
  if (!namespace_fd.valid() || namespace_releaser().enqueue(namespace_fd)) {
    return;
  }
  std::ignore = namespace_fd.close();
}

}  // namespace zorbek::platform
