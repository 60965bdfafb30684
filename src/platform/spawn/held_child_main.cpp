// The held-child program. A spawned child becomes this program before it is
// released, so that while it is held (and placed in its test's cgroup) it is a
// process of its own with a few pages of memory, not a copy of the spawner:
// a memory limit too small for it can then kill only this process, and the
// spawner's threads copy no page while it waits.
//
// Built freestanding, without libc, as a static executable with no writable
// segment (so a data limit set for the test cannot stop it from starting),
// and embedded in the library. Its arguments are laid out in
// held_child_protocol.hpp. It waits on the gate: one byte means go, end of
// file means the spawner gave up on it. It then lets go of everything the
// test must not inherit and either execs the test program itself (a failed
// exec is reported on the report pipe, whose close-on-exec end of file tells
// the spawner otherwise that the exec succeeded), or, given a lifeline, stays
// as the init of the test's namespaces (held_child_init.hpp).

#include <asm-generic/poll.h>
#include <asm-generic/signal-defs.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/mount.h>
#include <linux/prctl.h>
#include <linux/stat.h>
#include <linux/wait.h>

#include "platform/spawn/held_child_calls.hpp"
#include "platform/spawn/held_child_init.hpp"
#include "platform/spawn/held_child_protocol.hpp"
#include "platform/spawn/raw_syscall.hpp"

namespace zorbek::platform::held_program {
namespace {

// A descriptor or pid as the spawner wrote it; -1 for anything else.
long parse_decimal(const char* text) {
  if (text == nullptr || *text == '\0') {
    return -1;
  }
  long value = 0;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') {
      return -1;
    }
    value = value * 10 + (*text - '0');
    if (value > 0x7fffffff) {
      return -1;
    }
  }
  return value;
}

// The descriptors of a comma-separated list, at most `limit` of them: their
// count, or -1 for anything else ("-" is none).
long parse_descriptors(const char* text, long* into, long limit) {
  if (text[0] == '-' && text[1] == '\0') {
    return 0;
  }
  long count = 0;
  long value = -1;
  for (;; ++text) {
    if (*text >= '0' && *text <= '9') {
      value = (value < 0 ? 0 : value * 10) + (*text - '0');
      if (value > 0x7fffffff) {
        return -1;
      }
      continue;
    }
    if ((*text != ',' && *text != '\0') || value < 0 || count == limit) {
      return -1;
    }
    into[count++] = value;
    value = -1;
    if (*text == '\0') {
      return count;
    }
  }
}

// Moves this process into each group by writing "0", itself, to its
// `tasks` file, then closes the file: a thread that moves itself is moved
// without the machine-wide lock of a move by pid. Only a single-threaded
// process may do so, which this program is.
void enter_groups(long report, const long* groups, long count) {
  static constexpr char k_self[] = "0";
  for (long i = 0; i < count; ++i) {
    long result;
    do {
      result = raw_syscall(__NR_write, groups[i], reinterpret_cast<long>(k_self), 1);
    } while (result == -EINTR);
    if (result != 1) {
      fail(report, ChildStage::groups, result < 0 ? result : -EIO);
    }
    raw_syscall(__NR_close, groups[i]);
  }
}

// ---- an assigned init ------------------------------------------------------
//
// An init can be made before its test is known, so that the namespaces, the
// /proc mount and the exec of this program are not paid for while a test
// waits to start. Its test then comes on the gate.

// The kernel's layouts for recvmsg, the same on every 64-bit target.
struct IoVector {
  void* base;
  unsigned long length;
};
struct MessageHeader {
  void* name;
  int name_length;
  IoVector* parts;
  unsigned long part_count;
  void* control;
  unsigned long control_length;
  unsigned int flags;
};
struct ControlHeader {
  unsigned long length;
  int level;
  int type;
};
constexpr long k_sol_socket = 1;
constexpr int k_scm_rights = 1;
constexpr long k_msg_cmsg_cloexec = 0x40000000;
constexpr unsigned int k_msg_ctrunc = 0x8;
constexpr long k_prot_read_write = 0x3;
constexpr long k_map_private_anonymous = 0x22;

struct AssignedTest {
  char* program;
  char** argv;
  char** envp;
  unsigned int count_left_up_to;
  // The working directory when it is a mount of its own, with that mount's
  // id; null otherwise.
  char* copy;
  unsigned long long copy_mount;
};

// Reads exactly `size` bytes; false at an earlier end.
bool read_whole(long fd, char* into, unsigned long size) {
  while (size > 0) {
    const long got = read_retrying(fd, into, static_cast<long>(size));
    if (got <= 0) {
      return false;
    }
    into += got;
    size -= static_cast<unsigned long>(got);
  }
  return true;
}

// The next NUL-terminated text from `at` within `end`, moving `at` past it;
// nullptr when none is left whole.
char* next_text(char*& at, char* end) {
  char* const text = at;
  while (at < end && *at != '\0') {
    ++at;
  }
  if (at == end) {
    return nullptr;
  }
  ++at;
  return text;
}

// ---- the test's view of the file system ---------------------------------
//
// Set up by the init in its mount namespace, where it holds CAP_SYS_ADMIN
// (in a user namespace of its own, for an init made by an ordinary user)
// and its test does not: the test cannot undo any of it unless it runs as
// root.

constexpr long k_cover_flags = MS_NOSUID | MS_NODEV | MS_NOEXEC;

long text_length(const char* text) {
  long length = 0;
  while (text[length] != '\0') {
    ++length;
  }
  return length;
}

// "/proc/self/fd/<fd>": the path of a descriptor's file, through our own
// /proc.
void descriptor_path(long fd, char (&path)[32]) {
  static constexpr char k_prefix[] = "/proc/self/fd/";
  long at = 0;
  for (; k_prefix[at] != '\0'; ++at) {
    path[at] = k_prefix[at];
  }
  char digits[12];
  long count = 0;
  do {
    digits[count++] = static_cast<char>('0' + fd % 10);
    fd /= 10;
  } while (fd > 0 && count < 11);
  while (count > 0) {
    path[at++] = digits[--count];
  }
  path[at] = '\0';
}

// Makes each missing directory of `path` from just past `from` on, in a
// file system of our own.
void make_path(long report, char* path, long from) {
  for (char* at = path + from;; ++at) {
    if (*at != '/' && *at != '\0') {
      continue;
    }
    const char kept = *at;
    *at = '\0';
    const long made = raw_syscall(__NR_mkdirat, k_at_cwd, reinterpret_cast<long>(path), 0700);
    *at = kept;
    if (made < 0 && made != -EEXIST) {
      fail(report, ChildStage::isolation, made);
    }
    if (kept == '\0') {
      return;
    }
  }
}

// The working directory a mount of its own (our mounts are private, and the
// control groups read-only, since the spawner made us): a mount point cannot
// be renamed, so its path names the directory the spawner holds for as long
// as the test runs. Below a covered directory it is the only thing left
// there: an empty, read-only file system hides the rest, with the directory
// bound back in at its own path.
void set_up_view(long report, char* directory, const char* covered) {
  long result;
  if (*directory == '\0') {
    return;
  }
  if (*covered == '\0') {
    if ((result = raw_syscall(__NR_mount, reinterpret_cast<long>(directory), reinterpret_cast<long>(directory), 0,
                              MS_BIND | MS_REC, 0)) < 0) {
      fail(report, ChildStage::directory, result);
    }
    return;
  }
  // Held while its path is covered, and bound back in through our /proc.
  const long copy =
      raw_syscall(__NR_openat, k_at_cwd, reinterpret_cast<long>(directory), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) {
    fail(report, ChildStage::directory, copy);
  }
  if ((result = raw_syscall(__NR_mount, reinterpret_cast<long>("zorbek"), reinterpret_cast<long>(covered),
                            reinterpret_cast<long>("tmpfs"), k_cover_flags,
                            reinterpret_cast<long>("mode=0700,size=16k,nr_inodes=64"))) < 0) {
    fail(report, ChildStage::isolation, result);
  }
  make_path(report, directory, text_length(covered) + 1);
  char source[32];
  descriptor_path(copy, source);
  if ((result = raw_syscall(__NR_mount, reinterpret_cast<long>(source), reinterpret_cast<long>(directory), 0,
                            MS_BIND | MS_REC, 0)) < 0) {
    fail(report, ChildStage::isolation, result);
  }
  raw_syscall(__NR_close, copy);
  if ((result = raw_syscall(__NR_mount, 0, reinterpret_cast<long>(covered), 0,
                            MS_REMOUNT | MS_BIND | MS_RDONLY | k_cover_flags, 0)) < 0) {
    fail(report, ChildStage::isolation, result);
  }
}

// Takes the test from the gate, moves to its directory, sets its limits and
// enters its groups. The spawner giving up, or sending what it never sends,
// ends us: nobody waits for a word then.
AssignedTest take_assignment(long gate, long report) {
  Assignment header;
  IoVector part{&header, sizeof header};
  alignas(8) char control[sizeof(ControlHeader) + k_held_group_limit * sizeof(int)];
  MessageHeader message{nullptr, 0, &part, 1, control, sizeof control, 0};
  long got;
  do {
    got = raw_syscall(__NR_recvmsg, gate, reinterpret_cast<long>(&message), k_msg_cmsg_cloexec);
  } while (got == -EINTR);
  if (got <= 0 || (message.flags & k_msg_ctrunc) != 0) {
    end();
  }
  long groups[k_held_group_limit];
  long group_count = 0;
  if (message.control_length >= sizeof(ControlHeader)) {
    ControlHeader rights;
    __builtin_memcpy(&rights, control, sizeof rights);
    if (rights.level != k_sol_socket || rights.type != k_scm_rights || rights.length < sizeof rights ||
        rights.length > sizeof control) {
      end();
    }
    group_count = static_cast<long>((rights.length - sizeof rights) / sizeof(int));
    for (long i = 0; i < group_count; ++i) {
      int fd;
      __builtin_memcpy(&fd, control + sizeof rights + static_cast<unsigned long>(i) * sizeof(int), sizeof fd);
      groups[i] = fd;
    }
  }
  if (got < static_cast<long>(sizeof header) &&
      !read_whole(gate, reinterpret_cast<char*>(&header) + got, sizeof header - static_cast<unsigned long>(got))) {
    end();
  }
  if (header.group_count != static_cast<unsigned long>(group_count) || header.text_size == 0 ||
      header.text_size > k_assignment_text_limit || header.limit_count > k_assignment_limit_count || header.argc == 0 ||
      header.argc > header.text_size || header.envc > header.text_size) {
    end();
  }
  const unsigned long limit_bytes = header.limit_count * sizeof(AssignedLimit);
  const unsigned long pointer_bytes = (header.argc + 1UL + header.envc + 1UL) * sizeof(char*);
  const unsigned long size = pointer_bytes + limit_bytes + header.text_size;
  const long mapped =
      raw_syscall(__NR_mmap, 0, static_cast<long>(size), k_prot_read_write, k_map_private_anonymous, -1, 0);
  if (mapped < 0 && mapped > -4096) {
    fail(report, ChildStage::held_program, mapped);
  }
  auto** pointers = reinterpret_cast<char**>(mapped);
  char* const data = reinterpret_cast<char*>(mapped) + pointer_bytes;
  if (!read_whole(gate, data, limit_bytes + header.text_size)) {
    end();
  }
  char* at = data + limit_bytes;
  char* const texts_end = at + header.text_size;
  char* const directory = next_text(at, texts_end);
  char* const program = next_text(at, texts_end);
  AssignedTest test{program, pointers, pointers + header.argc + 1, header.count_left_up_to, nullptr, 0};
  for (unsigned int i = 0; i < header.argc; ++i) {
    test.argv[i] = next_text(at, texts_end);
  }
  test.argv[header.argc] = nullptr;
  for (unsigned int i = 0; i < header.envc; ++i) {
    test.envp[i] = next_text(at, texts_end);
  }
  test.envp[header.envc] = nullptr;
  char* const covered = next_text(at, texts_end);
  if (program == nullptr || (header.envc > 0 && test.envp[header.envc - 1] == nullptr) ||
      test.argv[header.argc - 1] == nullptr || covered == nullptr) {
    end();
  }
  // Before the move: the directory we move to is the one bound in.
  set_up_view(report, directory, covered);
  long result;
  if (*directory != '\0' && (result = raw_syscall(__NR_chdir, reinterpret_cast<long>(directory))) < 0) {
    fail(report, ChildStage::directory, result);
  }
  // Without the cover the copy can be reached through other mounts too: no
  // release of its own mount would say it is no longer open.
  if (*directory != '\0' && *covered != '\0') {
    test.copy_mount = mount_of(directory);
    test.copy = test.copy_mount != 0 ? directory : nullptr;
  }
  for (unsigned int i = 0; i < header.limit_count; ++i) {
    AssignedLimit limit;
    __builtin_memcpy(&limit, data + i * sizeof(AssignedLimit), sizeof limit);
    const unsigned long long both[2] = {limit.value, limit.value};
    if ((result = raw_syscall(__NR_prlimit64, 0, limit.resource, reinterpret_cast<long>(both), 0)) < 0) {
      fail(report, ChildStage::limits, result);
    }
  }
  enter_groups(report, groups, group_count);
  const char ready = 'r';
  raw_syscall(__NR_write, gate, reinterpret_cast<long>(&ready), 1);
  return test;
}

// Whether every write end of the lifeline is closed: the spawner is gone.
bool lifeline_cut(long lifeline) {
  pollfd watch{static_cast<int>(lifeline), POLLIN, 0};
  long none[2] = {0, 0};
  const long ready = raw_syscall(__NR_ppoll, reinterpret_cast<long>(&watch), 1, reinterpret_cast<long>(none), 0, 0);
  return ready > 0 && (watch.revents & (POLLHUP | POLLERR)) != 0;
}

[[noreturn]] void held_child(long argc, char** argv, char** envp) {
  if (argc <= k_held_argv_argument) {
    end();
  }
  const long gate = parse_decimal(argv[k_held_gate_argument]);
  const long report = parse_decimal(argv[k_held_report_argument]);
  const long parent = parse_decimal(argv[k_held_parent_argument]);
  const char* lifeline_text = argv[k_held_lifeline_argument];
  const bool has_lifeline = !(lifeline_text[0] == '-' && lifeline_text[1] == '\0');
  const long lifeline = has_lifeline ? parse_decimal(lifeline_text) : -1;
  long groups[k_held_group_limit];
  const long group_count = parse_descriptors(argv[k_held_groups_argument], groups, k_held_group_limit);
  if (gate < 0 || report < 0 || parent <= 0 || (has_lifeline && lifeline < 0) || group_count < 0) {
    end();
  }
  // The death signal set before the exec that started this program is still
  // set: a spawner that dies from now on takes us with it, and one gone
  // already is seen here: by the lifeline, or (the first process of a PID
  // namespace has no parent it can name) by our parent.
  if (has_lifeline ? lifeline_cut(lifeline) : raw_syscall(__NR_getppid) != parent) {
    end();
  }
  // Into the test's groups while held: what the test starts, starts there,
  // and the spawner counts us as their member once we say we run.
  enter_groups(report, groups, group_count);
  // An init tells the spawner it runs as this program (and no longer as the
  // spawner's child sharing its memory): only now are its own files in /proc
  // its own, where the spawner maps its user namespace. A child that entered
  // its groups tells it that too.
  if (has_lifeline || group_count > 0) {
    const char ready = 'r';
    raw_syscall(__NR_write, gate, reinterpret_cast<long>(&ready), 1);
  }
  char* program = argv[k_held_program_argument];
  char** test_argv = argv + k_held_argv_argument;
  unsigned int count_left_up_to = 0;
  const char* copy = nullptr;
  unsigned long long copy_mount = 0;
  if (has_lifeline && same_text(program, k_held_assigned_program)) {
    const AssignedTest test = take_assignment(gate, report);
    program = test.program;
    test_argv = test.argv;
    envp = test.envp;
    count_left_up_to = test.count_left_up_to;
    copy = test.copy;
    copy_mount = test.copy_mount;
  }
  char go = 0;
  const long result = read_retrying(gate, &go, 1);
  if (result != 1 || raw_syscall(__NR_prctl, PR_SET_PDEATHSIG, 0) != 0) {
    end();
  }
  if (has_lifeline) {
    run_init(gate, report, lifeline, program, test_argv, envp, count_left_up_to, copy, copy_mount);
  }
  raw_syscall(__NR_close, gate);
  // Only the three streams reach the test program.
  if (const long cloexec = raw_syscall(__NR_fcntl, report, F_SETFD, FD_CLOEXEC); cloexec < 0) {
    fail(report, ChildStage::redirect, cloexec);
  }
  const long exec = raw_syscall(__NR_execve, reinterpret_cast<long>(program), reinterpret_cast<long>(test_argv),
                                reinterpret_cast<long>(envp));
  fail(report, ChildStage::exec, exec);
}

}  // namespace
}  // namespace zorbek::platform::held_program

// The kernel's initial stack: argc, then argv and its null, then the
// environment and its null.
extern "C" [[noreturn]] void held_child_start(long* stack) {
  const long argc = stack[0];
  char** argv = reinterpret_cast<char**>(stack + 1);
  zorbek::platform::held_program::held_child(argc, argv, argv + argc + 1);
}

// The entry point: hands the initial stack pointer to held_child_start on a
// stack aligned as the C++ calling convention expects.
#if defined(__x86_64__)
asm(R"(
  .text
  .global _start
  .type _start, @function
_start:
  xor %ebp, %ebp
  mov %rsp, %rdi
  and $-16, %rsp
  call held_child_start
  hlt

  .global held_clone_vm
  .type held_clone_vm, @function
held_clone_vm:
  sub $16, %rsi
  mov %rdx, 0(%rsi)
  mov %rcx, 8(%rsi)
  mov $56, %eax
  xor %edx, %edx
  xor %r10d, %r10d
  xor %r8d, %r8d
  syscall
  test %rax, %rax
  jnz 1f
  xor %ebp, %ebp
  pop %rax
  pop %rdi
  call *%rax
  hlt
1:
  ret
)");
#elif defined(__aarch64__)
asm(R"(
  .text
  .global _start
  .type _start, %function
_start:
  mov x29, #0
  mov x30, #0
  mov x0, sp
  bl held_child_start
  brk #0

  .global held_clone_vm
  .type held_clone_vm, %function
held_clone_vm:
  mov x9, x2
  mov x10, x3
  mov x2, #0
  mov x3, #0
  mov x4, #0
  mov x8, #220
  svc 0
  cbnz x0, 1f
  mov x29, #0
  mov x30, #0
  mov x0, x10
  blr x9
  brk #0
1:
  ret
)");
#endif
