#pragma once
// What every part of the held-child program calls on: its end, a record on
// the report pipe or the gate, a read that a signal does not cut short, and
// the mount a path is on. Freestanding, as the program is: kernel headers
// only, no libc.

#include <linux/errno.h>
#include <linux/stat.h>

#include "platform/spawn/held_child_protocol.hpp"
#include "platform/spawn/raw_syscall.hpp"

namespace zorbek::platform::held_program {

// The exit code of a child that gave up.
inline constexpr int k_gave_up = 127;
inline constexpr long k_at_cwd = -100;
inline constexpr long k_at_symlink_nofollow = 0x100;

[[noreturn]] inline void end(int code = k_gave_up) {
  raw_syscall(__NR_exit_group, code);
  __builtin_unreachable();
}

inline void report_record(long report, const void* record, long size) {
  long result;
  do {
    result = raw_syscall(__NR_write, report, reinterpret_cast<long>(record), size);
  } while (result == -EINTR);
}

// Tells the spawner why the test program did not start, then ends.
[[noreturn]] inline void fail(long report, ChildStage stage, long result) {
  const ChildReport failed{static_cast<int>(stage), static_cast<int>(-result)};
  report_record(report, &failed, static_cast<long>(sizeof failed));
  end();
}

inline bool same_text(const char* left, const char* right) {
  for (; *left != '\0' && *left == *right; ++left, ++right) {
  }
  return *left == *right;
}

inline long read_retrying(long fd, void* into, long size) {
  long result;
  do {
    result = raw_syscall(__NR_read, fd, reinterpret_cast<long>(into), size);
  } while (result == -EINTR);
  return result;
}

// The id of the mount `path` is on (not followed if a link), or 0.
inline unsigned long long mount_of(const char* path) {
  struct statx status {};
  const long result = raw_syscall(__NR_statx, k_at_cwd, reinterpret_cast<long>(path), k_at_symlink_nofollow,
                                  STATX_MNT_ID, reinterpret_cast<long>(&status));
  return result == 0 && (status.stx_mask & STATX_MNT_ID) != 0 ? status.stx_mnt_id : 0;
}

}  // namespace zorbek::platform::held_program
