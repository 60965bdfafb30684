/*
 * Every override counts its call under a SysCall kind, then either fails with -1 and the planted
 * errno or forwards the same arguments to the wrapped table. A test plants faults first, runs the
 * code under test on this object, and can read the counts afterwards. Related calls share a kind,
 * so "the n-th call" is counted across all the methods of that kind. The counts and the faults are
 * guarded by one mutex, which is released before the wrapped call is made.
 */
#pragma once
// A table of system calls for tests that passes every call through except
// the faults a test plants on it.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/fd/sys.hpp"
#include "util/fatal.hpp"

namespace zorbek::testing {

// Passes every call to `inner` except the planted faults: `fail_nth(kind, n,
// e)` makes the n-th call of `kind` counted from now (1 = the next one) fail
// with errno `e` without reaching `inner`. Several faults may be planted;
// each fires once. Safe to use from several threads.
class FaultySys final : public platform::Sys {
 public:
  // Only a reference is kept, so the wrapped table must outlive this object.
  explicit FaultySys(platform::Sys& inner = platform::real_sys()) : inner_(inner) {}

  void fail_nth(platform::SysCall kind, std::uint64_t n, int error);
  // Calls of `kind` seen so far (failed ones included).
  [[nodiscard]] std::uint64_t calls(platform::SysCall kind) const;

  int openat(int dir, const char* name, int flags, mode_t mode) override;
  int fstatat(int dir, const char* name, struct stat* out, int flags) override;
  int fstat(int fd, struct stat* out) override;
  int mkdirat(int dir, const char* name, mode_t mode) override;
  int unlinkat(int dir, const char* name, int flags) override;
  int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) override;
  int linkat(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) override;
  long getdents64(int fd, void* buffer, std::size_t size) override;
  int fchmod(int fd, mode_t mode) override;
  int fchmodat(int dir, const char* name, mode_t mode) override;
  int fsync(int fd) override;
  long read(int fd, void* buffer, std::size_t size) override;
  long pread(int fd, void* buffer, std::size_t size, off_t offset) override;
  long write(int fd, const void* buffer, std::size_t size) override;
  long pwrite(int fd, const void* buffer, std::size_t size, off_t offset) override;
  long copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t size, unsigned flags) override;
  int ftruncate(int fd, off_t size) override;
  int flock(int fd, int operation) override;
  int futimens(int fd, const struct timespec times[2]) override;
  int fstatvfs(int fd, struct statvfs* out) override;
  long flistxattr(int fd, char* list, std::size_t size) override;
  int fremovexattr(int fd, const char* name) override;
  long fgetxattr(int fd, const char* name, void* value, std::size_t size) override;
  int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) override;
  int fgetflags(int fd, int* flags) override;
  int fsetflags(int fd, int flags) override;

 private:
  struct Fault {
    platform::SysCall kind;
    // The absolute count at which to fail, already converted from the caller's "n from now".
    std::uint64_t at_call;
    int error;
    bool fired;
  };
  // Counts the call; true (errno set) when a fault fires on it.
  bool trip(platform::SysCall kind);

  platform::Sys& inner_;
  // Mutable so that calls(), which is const, can lock it.
  mutable std::mutex mutex_;
  // Indexed by the numeric value of the kind and starting at zero.
  std::array<std::uint64_t, platform::k_sys_call_kinds> counts_{};
  // Slots are not reused after a fault has fired, so one object takes at most 32 faults over its
  // lifetime.
  std::array<Fault, 32> faults_{};
  std::size_t fault_count_ = 0;
};

inline void FaultySys::fail_nth(platform::SysCall kind, std::uint64_t n, int error) {
  std::lock_guard lock(mutex_);
  // Calls are numbered from 1, so n = 0 would name a call that has already happened and the fault
  // would never fire.
  ZORBEK_ASSERT(n >= 1 && fault_count_ < faults_.size());
  // If 3 reads have been seen, n = 2 is stored as call 5. Planting before the code under test
  // starts keeps calls made by other threads from shifting the number.
  faults_[fault_count_++] = Fault{kind, counts_[static_cast<std::size_t>(kind)] + n, error, false};
}

inline std::uint64_t FaultySys::calls(platform::SysCall kind) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(kind)];
}

inline bool FaultySys::trip(platform::SysCall kind) {
  std::lock_guard lock(mutex_);
  // Counted before the search, so the first call is number 1 and a call that is made to fail still
  // counts. Counting and matching under one lock gives each call its own number when several
  // threads call at once.
  const std::uint64_t count = ++counts_[static_cast<std::size_t>(kind)];
  for (std::size_t i = 0; i < fault_count_; ++i) {
    Fault& fault = faults_[i];
    // If two faults name the same call, the one planted first fires; the count has then moved on,
    // so the other stays unused.
    if (!fault.fired && fault.kind == kind && fault.at_call == count) {
      fault.fired = true;
      // errno belongs to the calling thread, so the caller sees the planted error just as after a
      // real failed call.
      errno = fault.error;
      return true;
    }
  }
  return false;
}

// Forms the whole body of an override. The last line has no semicolon because the place of use
// supplies it, and the commas of the forwarded call are inside its parentheses, so it stays one
// macro argument. The -1 fits both the int and the long results.
#define ZORBEK_FAULTY(kind, call)      \
  if (trip(platform::SysCall::kind)) { \
    return -1;                         \
  }                                    \
  return inner_.call

inline int FaultySys::openat(int dir, const char* name, int flags, mode_t mode) {
  ZORBEK_FAULTY(Open, openat(dir, name, flags, mode));
}
// Shares the Stat count with fstat: after one fstatat, a fault planted earlier with n = 2 hits the
// next call of either.
inline int FaultySys::fstatat(int dir, const char* name, struct stat* out, int flags) {
  ZORBEK_FAULTY(Stat, fstatat(dir, name, out, flags));
}
inline int FaultySys::fstat(int fd, struct stat* out) { ZORBEK_FAULTY(Stat, fstat(fd, out)); }
inline int FaultySys::mkdirat(int dir, const char* name, mode_t mode) {
  ZORBEK_FAULTY(Mkdir, mkdirat(dir, name, mode));
}
inline int FaultySys::unlinkat(int dir, const char* name, int flags) {
  ZORBEK_FAULTY(Unlink, unlinkat(dir, name, flags));
}
inline int FaultySys::renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
  ZORBEK_FAULTY(Rename, renameat2(old_dir, old_name, new_dir, new_name, flags));
}
inline int FaultySys::linkat(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
  ZORBEK_FAULTY(Link, linkat(old_dir, old_name, new_dir, new_name, flags));
}
inline long FaultySys::getdents64(int fd, void* buffer, std::size_t size) {
  ZORBEK_FAULTY(Getdents, getdents64(fd, buffer, size));
}
inline int FaultySys::fchmod(int fd, mode_t mode) { ZORBEK_FAULTY(Chmod, fchmod(fd, mode)); }
// Counted together with fchmod, whether the mode is changed by name or by descriptor.
inline int FaultySys::fchmodat(int dir, const char* name, mode_t mode) {
  ZORBEK_FAULTY(Chmod, fchmodat(dir, name, mode));
}
inline int FaultySys::fsync(int fd) { ZORBEK_FAULTY(Sync, fsync(fd)); }
inline long FaultySys::read(int fd, void* buffer, std::size_t size) { ZORBEK_FAULTY(Read, read(fd, buffer, size)); }
// Positioned and plain reads share one count, as pwrite and write do.
inline long FaultySys::pread(int fd, void* buffer, std::size_t size, off_t offset) {
  ZORBEK_FAULTY(Read, pread(fd, buffer, size, offset));
}
inline long FaultySys::write(int fd, const void* buffer, std::size_t size) {
  ZORBEK_FAULTY(Write, write(fd, buffer, size));
}
inline long FaultySys::pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  ZORBEK_FAULTY(Write, pwrite(fd, buffer, size, offset));
}
// Counted as a write only, although it also reads: a fault planted on Read does not stop a copy
// made this way.
inline long FaultySys::copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t size,
                                       unsigned flags) {
  ZORBEK_FAULTY(Write, copy_file_range(in, in_offset, out, out_offset, size, flags));
}
inline int FaultySys::ftruncate(int fd, off_t size) { ZORBEK_FAULTY(Truncate, ftruncate(fd, size)); }
inline int FaultySys::flock(int fd, int operation) { ZORBEK_FAULTY(Lock, flock(fd, operation)); }
inline int FaultySys::futimens(int fd, const struct timespec times[2]) { ZORBEK_FAULTY(Utimens, futimens(fd, times)); }
inline int FaultySys::fstatvfs(int fd, struct statvfs* out) { ZORBEK_FAULTY(Statvfs, fstatvfs(fd, out)); }
// The Xattr kind covers the four attribute calls and the two flag calls below, so a test that aims
// at one of them has to count the others made before it.
inline long FaultySys::flistxattr(int fd, char* list, std::size_t size) {
  ZORBEK_FAULTY(Xattr, flistxattr(fd, list, size));
}
inline int FaultySys::fremovexattr(int fd, const char* name) { ZORBEK_FAULTY(Xattr, fremovexattr(fd, name)); }
inline long FaultySys::fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  ZORBEK_FAULTY(Xattr, fgetxattr(fd, name, value, size));
}
inline int FaultySys::fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
  ZORBEK_FAULTY(Xattr, fsetxattr(fd, name, value, size, flags));
}
// Also counted as Xattr, so reading flags moves a planted attribute fault one call closer.
inline int FaultySys::fgetflags(int fd, int* flags) { ZORBEK_FAULTY(Xattr, fgetflags(fd, flags)); }
inline int FaultySys::fsetflags(int fd, int flags) { ZORBEK_FAULTY(Xattr, fsetflags(fd, flags)); }

#undef ZORBEK_FAULTY

}  // namespace zorbek::testing
