#pragma once
// The last hold on a child's mount namespace, let go of away from the caller.
// When the last process of a mount namespace ends, the kernel tears it down
// in that process's exit, and the teardown waits for a grace period of the
// kernel's (the better part of a millisecond, longer on a busy machine): the
// parent sees the exit only after it. A spawner that holds the namespace
// itself (a descriptor of it open) moves the teardown to the close of
// that descriptor, which this closes on threads of its own.
//
// Each teardown asks the kernel for an expedited grace period, which
// interrupts every processor and, on a virtual machine whose processors are
// busy, keeps a kernel thread spinning for milliseconds: one per test is a
// cost the whole machine pays. Teardowns that wait at the same moment share
// one grace period, so the descriptors are closed in batches, each of its
// own thread at once: a batch is closed once it is full, once its first
// descriptor has waited long enough, or when asked to (`flush`).

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/fd/unique_fd.hpp"

namespace zorbek::platform {

// The mount namespace of `pid` (our child, whose pidfd is `pidfd`), held
// open: asked of the pidfd, which needs no lookup in /proc, and through
// /proc/<pid>/ns/mnt on a kernel that does not know that request. Invalid
// when it cannot be opened (the child has ended, say): the teardown then
// stays in the child's exit, which is slower but no less sound.
[[nodiscard]] UniqueFd hold_mount_namespace(pid_t pid, int pidfd);

// Closes descriptors in batches, each descriptor of a batch on a thread of
// its own at the same moment. Thread-safe. Destroying it closes what is
// still pending and joins its threads.
class BatchedCloser {
 public:
  struct Settings {
    std::size_t batch = 8;                        // closing threads, and descriptors a full batch holds
    std::chrono::milliseconds longest_wait{250};  // how long a descriptor waits for its batch to fill
    std::size_t pending_limit = 64;               // past this many waiting, the caller closes its own
  };
  // `close` closes one descriptor (tests watch it); by default its drop.
  explicit BatchedCloser(Settings settings, std::function<void(UniqueFd)> close = {});
  ~BatchedCloser();
  BatchedCloser(const BatchedCloser&) = delete;
  BatchedCloser& operator=(const BatchedCloser&) = delete;

  // Takes `fd` to be closed with its batch; false (and `fd` left as it was)
  // when the threads cannot be started, too many wait already, or the
  // caller is a child forked from the process that made this.
  bool enqueue(UniqueFd& fd);
  // Closes every descriptor waiting now without waiting for its batch, and
  // returns once they are closed, or once `budget` has passed.
  void flush(std::chrono::milliseconds budget);

 private:
  // Under the lock: lets every waiting descriptor be closed when its batch
  // is due now; whether it was.
  bool mark_due(std::chrono::steady_clock::time_point now);
  void run();

  Settings settings_;
  std::function<void(UniqueFd)> close_;
  pid_t owner_;  // the process whose threads close
  std::mutex lock_;
  std::condition_variable wake_;
  std::condition_variable closed_;
  // Oldest first, each with the moment it came; the first `released_` are
  // due and taken by the next threads free.
  std::deque<std::pair<UniqueFd, std::chrono::steady_clock::time_point>> pending_;
  std::size_t released_ = 0;
  std::uint64_t enqueued_ = 0;
  std::uint64_t closed_count_ = 0;
  std::size_t flushing_ = 0;  // flushes waiting for the descriptors to close
  bool stopping_ = false;
  bool tried_ = false;
  std::vector<std::thread> threads_;
};

// Closes `namespace_fd` with its batch on the process's closing threads,
// started at first use and kept for the life of the process; closes it here
// when those threads cannot be started or are already far behind.
// Thread-safe.
void release_mount_namespace(UniqueFd namespace_fd);

// Closes every namespace released so far, within `budget`: the end of a run
// leaves none held for its cleanup to meet (a directory that is a mount
// point of a held namespace costs its removal a grace period of its own).
void flush_mount_namespace_releases(std::chrono::milliseconds budget);

}  // namespace zorbek::platform
