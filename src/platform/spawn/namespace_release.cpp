#include "platform/spawn/namespace_release.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <string>
#include <system_error>
#include <tuple>

namespace zorbek::platform {
namespace {

// The pidfd request for the process's mount namespace, as a new descriptor
// (close-on-exec); linux/pidfd.h names it only in newer headers.
constexpr unsigned long k_pidfd_get_mnt_namespace = _IO(0xFF, 3);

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

BatchedCloser::BatchedCloser(Settings settings, std::function<void(UniqueFd)> close)
    : settings_(settings), close_(std::move(close)), owner_(::getpid()) {
  if (settings_.batch == 0) {
    settings_.batch = 1;
  }
  if (!close_) {
    close_ = [](UniqueFd fd) { std::ignore = fd.close(); };
  }
}

BatchedCloser::~BatchedCloser() {
  {
    std::lock_guard hold(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

bool BatchedCloser::enqueue(UniqueFd& fd) {
  // A child forked from our process has none of its threads, and its copy of
  // the lock and the wake-ups may be held by them for ever.
  if (::getpid() != owner_) {
    return false;
  }
  std::lock_guard hold(lock_);
  if (stopping_ || pending_.size() >= settings_.pending_limit) {
    return false;
  }
  if (!tried_) {
    tried_ = true;
    for (std::size_t i = 0; i < settings_.batch; ++i) {
      try {
        threads_.emplace_back([this] { run(); });
      } catch (const std::system_error&) {
        break;  // fewer threads close fewer at once, no less surely
      }
    }
  }
  if (threads_.empty()) {
    return false;
  }
  pending_.emplace_back(std::move(fd), std::chrono::steady_clock::now());
  ++enqueued_;
  // The first of a batch needs one thread to wait for its time; a full one
  // needs them all. Any other needs nobody woken.
  if (pending_.size() - released_ == 1) {
    wake_.notify_one();
  } else if (pending_.size() - released_ >= settings_.batch) {
    wake_.notify_all();
  }
  return true;
}

void BatchedCloser::flush(std::chrono::milliseconds budget) {
  if (::getpid() != owner_) {
    return;
  }
  std::unique_lock hold(lock_);
  const std::uint64_t target = enqueued_;
  if (closed_count_ >= target) {
    return;
  }
  ++flushing_;
  wake_.notify_all();
  closed_.wait_for(hold, budget, [&] { return closed_count_ >= target; });
  --flushing_;
}

bool BatchedCloser::mark_due(std::chrono::steady_clock::time_point now) {
  if (released_ == pending_.size()) {
    return false;
  }
  const bool due = stopping_ || flushing_ > 0 || pending_.size() - released_ >= settings_.batch ||
                   now >= pending_[released_].second + settings_.longest_wait;
  if (due) {
    released_ = pending_.size();
  }
  return due;
}

void BatchedCloser::run() {
  std::unique_lock hold(lock_);
  for (;;) {
    // Whoever finds a batch due lets every thread at it, so that its closes
    // wait for the kernel together.
    if (mark_due(std::chrono::steady_clock::now())) {
      wake_.notify_all();
    }
    if (released_ > 0) {
      UniqueFd next = std::move(pending_.front().first);
      pending_.pop_front();
      --released_;
      hold.unlock();
      close_(std::move(next));
      hold.lock();
      ++closed_count_;
      closed_.notify_all();
      continue;
    }
    if (stopping_) {
      return;
    }
    if (pending_.empty()) {
      wake_.wait(hold);
    } else {
      wake_.wait_until(hold, pending_.front().second + settings_.longest_wait);
    }
  }
}

namespace {

// The process's closer of mount namespaces. Never destroyed, so no static
// destructor races a thread that still closes.
BatchedCloser& namespace_closer() {
  static auto* closer = new BatchedCloser(BatchedCloser::Settings{});
  return *closer;
}

}  // namespace

void release_mount_namespace(UniqueFd namespace_fd) {
  if (!namespace_fd.valid() || namespace_closer().enqueue(namespace_fd)) {
    return;
  }
  std::ignore = namespace_fd.close();
}

void flush_mount_namespace_releases(std::chrono::milliseconds budget) { namespace_closer().flush(budget); }

}  // namespace zorbek::platform
