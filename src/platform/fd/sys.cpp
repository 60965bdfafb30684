/*
 * Forwards each member of the call table straight to the system call or library wrapper it stands
 * for, with no retry, check or translation. Callers get the raw result and errno, and handle EINTR
 * and short transfers themselves. The object holds no state, so one shared instance is enough, and
 * a subclass can override single calls while the rest still reach the kernel.
 */
#include "platform/fd/sys.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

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
// Called by number, so the buffer receives the kernel's raw linux_dirent64 records; 0 means the
// end of the directory.
long Sys::getdents64(int fd, void* buffer, std::size_t size) { return ::syscall(SYS_getdents64, fd, buffer, size); }
int Sys::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
// The flags are fixed at 0, so a symbolic link as the last component is followed and its target
// changed.
int Sys::fchmodat(int dir, const char* name, mode_t mode) { return ::fchmodat(dir, name, mode, 0); }
int Sys::fsync(int fd) { return ::fsync(fd); }
long Sys::read(int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); }
long Sys::pread(int fd, void* buffer, std::size_t size, off_t offset) { return ::pread(fd, buffer, size, offset); }
long Sys::write(int fd, const void* buffer, std::size_t size) { return ::write(fd, buffer, size); }
long Sys::pwrite(int fd, const void* buffer, std::size_t size, off_t offset) {
  return ::pwrite(fd, buffer, size, offset);
}
// A null offset pointer uses and advances that descriptor's own file position instead.
long Sys::copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t size, unsigned flags) {
  return ::copy_file_range(in, in_offset, out, out_offset, size, flags);
}
int Sys::ftruncate(int fd, off_t size) { return ::ftruncate(fd, size); }
int Sys::flock(int fd, int operation) { return ::flock(fd, operation); }
int Sys::futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
int Sys::fstatvfs(int fd, struct statvfs* out) { return ::fstatvfs(fd, out); }
long Sys::flistxattr(int fd, char* list, std::size_t size) { return ::flistxattr(fd, list, size); }
int Sys::fremovexattr(int fd, const char* name) { return ::fremovexattr(fd, name); }
long Sys::fgetxattr(int fd, const char* name, void* value, std::size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
int Sys::fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
int Sys::fgetflags(int fd, int* flags) { return ::ioctl(fd, FS_IOC_GETFLAGS, flags); }
// The ioctl takes a pointer, so the address of the local copy is passed; the kernel reads it
// during the call.
int Sys::fsetflags(int fd, int flags) { return ::ioctl(fd, FS_IOC_SETFLAGS, &flags); }

// Built on the first call, once even when threads race for it.
Sys& real_sys() {
  static Sys table;
  return table;
}

}  // namespace zorbek::platform
