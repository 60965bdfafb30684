#include "platform/fd/sys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "util/fatal.hpp"

namespace zorbek::platform {

int Sys::openat(int dir, const char* name, int flags, mode_t mode) { return ::openat(dir, name, flags, mode); }
int Sys::fstatat(int dir, const char* name, struct stat* out, int flags) { return ::fstatat(dir, name, out, flags); }
int Sys::fstat(int fd, struct stat* out) { return ::fstat(fd, out); }
int Sys::mkdirat(int dir, const char* name, mode_t mode) { return ::mkdirat(dir, name, mode); }
int Sys::unlinkat(int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); }
int Sys::renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
  return ::renameat2(old_dir, old_name, new_dir, new_name, flags);
}
int Sys::linkat(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
  return ::linkat(old_dir, old_name, new_dir, new_name, flags);
}
long Sys::getdents64(int fd, void* buffer, std::size_t size) { return ::syscall(SYS_getdents64, fd, buffer, size); }
int Sys::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int Sys::fchmodat(int dir, const char* name, mode_t mode) { return ::fchmodat(dir, name, mode, 0); }
int Sys::fsync(int fd) { return ::fsync(fd); }
long Sys::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
long Sys::pread(int fd, void* buffer, std::size_t size, off_t offset) { return ::pread(fd, buffer, size, offset); }
long Sys::write(int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); }
long Sys::pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return ::pwrite(fd, buffer, size, offset);
}
long Sys::copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t size, unsigned flags) {
  return ::copy_file_range(in, in_offset, out, out_offset, size, flags);
}
int Sys::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int Sys::flock(int fd, int operation) { return ::flock(fd, operation); }
int Sys::futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
int Sys::fstatvfs(int fd, struct statvfs* out) { return ::fstatvfs(fd, out); }
long Sys::flistxattr(int fd, char* list, std::size_t size) { return ::flistxattr(fd, list, size); }
int Sys::fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }

Sys& real_sys() {
  static Sys table;
  return table;
}

void FaultySys::fail_nth(SysCall kind, std::uint64_t n, int error) {
  std::lock_guard lock(mutex_);
  ZORBEK_ASSERT(n >= 1 && fault_count_ < faults_.size());
  faults_[fault_count_++] = Fault{kind, counts_[static_cast<std::size_t>(kind)] + n, error, false};
}

std::uint64_t FaultySys::calls(SysCall kind) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<std::size_t>(kind)];
}

bool FaultySys::trip(SysCall kind) {
  std::lock_guard lock(mutex_);
  const std::uint64_t count = ++counts_[static_cast<std::size_t>(kind)];
  for (std::size_t i = 0; i < fault_count_; ++i) {
    Fault& fault = faults_[i];
    if (!fault.fired && fault.kind == kind && fault.at_call == count) {
      fault.fired = true;
      errno = fault.error;
      return true;
    }
  }
  return false;
}

#define ZORBEK_FAULTY(kind, call) \
  if (trip(SysCall::kind)) {      \
    return -1;                    \
  }                               \
  return inner_.call

int FaultySys::openat(int dir, const char* name, int flags, mode_t mode) {
  ZORBEK_FAULTY(Open, openat(dir, name, flags, mode));
}
int FaultySys::fstatat(int dir, const char* name, struct stat* out, int flags) {
  ZORBEK_FAULTY(Stat, fstatat(dir, name, out, flags));
}
int FaultySys::fstat(int fd, struct stat* out) { ZORBEK_FAULTY(Stat, fstat(fd, out)); }
int FaultySys::mkdirat(int dir, const char* name, mode_t mode) { ZORBEK_FAULTY(Mkdir, mkdirat(dir, name, mode)); }
int FaultySys::unlinkat(int dir, const char* name, int flags) { ZORBEK_FAULTY(Unlink, unlinkat(dir, name, flags)); }
int FaultySys::renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) {
  ZORBEK_FAULTY(Rename, renameat2(old_dir, old_name, new_dir, new_name, flags));
}
int FaultySys::linkat(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags) {
  ZORBEK_FAULTY(Link, linkat(old_dir, old_name, new_dir, new_name, flags));
}
long FaultySys::getdents64(int fd, void* buffer, std::size_t size) {
  ZORBEK_FAULTY(Getdents, getdents64(fd, buffer, size));
}
int FaultySys::fchmod(int fd, mode_t mode) { ZORBEK_FAULTY(Chmod, fchmod(fd, mode)); }
int FaultySys::fchmodat(int dir, const char* name, mode_t mode) { ZORBEK_FAULTY(Chmod, fchmodat(dir, name, mode)); }
int FaultySys::fsync(int fd) { ZORBEK_FAULTY(Sync, fsync(fd)); }
long FaultySys::read(int fd, void* buffer, std::size_t size) { ZORBEK_FAULTY(Read, read(fd, buffer, size)); }
long FaultySys::pread(int fd, void* buffer, std::size_t size, off_t offset) {
  ZORBEK_FAULTY(Read, pread(fd, buffer, size, offset));
}
long FaultySys::write(int fd, const void* buffer, std::size_t size) { ZORBEK_FAULTY(Write, write(fd, buffer, size)); }
long FaultySys::pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  ZORBEK_FAULTY(Write, pwrite(fd, buffer, size, offset));
}
long FaultySys::copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t size,
                                unsigned flags) {
  ZORBEK_FAULTY(Write, copy_file_range(in, in_offset, out, out_offset, size, flags));
}
int FaultySys::ftruncate(int fd, off_t size) { ZORBEK_FAULTY(Truncate, ftruncate(fd, size)); }
int FaultySys::flock(int fd, int operation) { ZORBEK_FAULTY(Lock, flock(fd, operation)); }
int FaultySys::futimens(int fd, const struct timespec times[2]) { ZORBEK_FAULTY(Utimens, futimens(fd, times)); }
int FaultySys::fstatvfs(int fd, struct statvfs* out) { ZORBEK_FAULTY(Statvfs, fstatvfs(fd, out)); }
long FaultySys::flistxattr(int fd, char* list, std::size_t size) { ZORBEK_FAULTY(Xattr, flistxattr(fd, list, size)); }
int FaultySys::fremovexattr(int fd, const char* name) { ZORBEK_FAULTY(Xattr, fremovexattr(fd, name)); }

#undef ZORBEK_FAULTY

}  // namespace zorbek::platform
