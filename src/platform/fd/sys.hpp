#pragma once
// The system calls of the handle-relative file layer, behind one table so
// that tests can make the Nth call of a kind fail with a chosen errno. Every
// member behaves like the call it is named after: the result, or -1 with
// errno set. Code that works on owned trees takes a `Sys&` and never calls
// these functions directly.

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace zorbek::platform {

// The kinds of calls a fault can be planted on.
enum class SysCall : std::uint8_t {
  Open,      // openat
  Stat,      // fstatat and fstat
  Mkdir,     // mkdirat
  Unlink,    // unlinkat
  Rename,    // renameat2
  Link,      // linkat
  Getdents,  // getdents64
  Chmod,     // fchmod and fchmodat
  Sync,      // fsync
  Read,      // read and pread
  Write,     // write, pwrite and copy_file_range
  Truncate,  // ftruncate
  Lock,      // flock
  Utimens,   // futimens
  Statvfs,   // fstatvfs
  Xattr,     // the extended-attribute calls and the inode-flag ioctls
};
inline constexpr std::size_t k_sys_call_kinds = 16;

class Sys {
 public:
  virtual ~Sys() = default;
  virtual int openat(int dir, const char* name, int flags, mode_t mode);
  virtual int fstatat(int dir, const char* name, struct stat* out, int flags);
  virtual int fstat(int fd, struct stat* out);
  virtual int mkdirat(int dir, const char* name, mode_t mode);
  virtual int unlinkat(int dir, const char* name, int flags);
  virtual int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags);
  virtual int linkat(int old_dir, const char* old_name, int new_dir, const char* new_name, int flags);
  virtual long getdents64(int fd, void* buffer, std::size_t size);
  virtual int fchmod(int fd, mode_t mode);
  virtual int fchmodat(int dir, const char* name, mode_t mode);
  virtual int fsync(int fd);
  virtual long read(int fd, void* buffer, std::size_t size);
  virtual long pread(int fd, void* buffer, std::size_t size, off_t offset);
  virtual long write(int fd, const void* buffer, std::size_t size);
  virtual long pwrite(int fd, const void* buffer, std::size_t size, off_t offset);
  virtual long copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t size, unsigned flags);
  virtual int ftruncate(int fd, off_t size);
  virtual int flock(int fd, int operation);
  virtual int futimens(int fd, const struct timespec times[2]);
  virtual int fstatvfs(int fd, struct statvfs* out);
  virtual long flistxattr(int fd, char* list, std::size_t size);
  virtual int fremovexattr(int fd, const char* name);
  virtual long fgetxattr(int fd, const char* name, void* value, std::size_t size);
  virtual int fsetxattr(int fd, const char* name, const void* value, std::size_t size, int flags);
  // FS_IOC_GETFLAGS and FS_IOC_SETFLAGS on an open descriptor.
  virtual int fgetflags(int fd, int* flags);
  virtual int fsetflags(int fd, int flags);
};

// The table that calls the kernel.
[[nodiscard]] Sys& real_sys();

}  // namespace zorbek::platform
