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
// test must not inherit and execs the test program; a failed exec is
// reported on the report pipe, whose close-on-exec end of file tells the
// spawner otherwise that the exec succeeded.

#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>

#include "platform/spawn/held_child_protocol.hpp"
#include "platform/spawn/raw_syscall.hpp"

namespace zorbek::platform {
namespace {

constexpr int k_gave_up = 127;

[[noreturn]] void end() {
  raw_syscall(__NR_exit_group, k_gave_up);
  __builtin_unreachable();
}

// Tells the spawner why the test program did not start, then ends.
[[noreturn]] void fail(long report, ChildStage stage, long result) {
  const ChildReport failed{static_cast<int>(stage), static_cast<int>(-result)};
  raw_syscall(__NR_write, report, reinterpret_cast<long>(&failed), static_cast<long>(sizeof failed));
  end();
}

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

[[noreturn]] void held_child(long argc, char** argv, char** envp) {
  if (argc <= k_held_argv_argument) {
    end();
  }
  const long gate = parse_decimal(argv[k_held_gate_argument]);
  const long report = parse_decimal(argv[k_held_report_argument]);
  const long parent = parse_decimal(argv[k_held_parent_argument]);
  // The death signal set before the exec that started this program is still
  // set: a spawner that dies from now on takes us with it, and one gone
  // already is seen here.
  if (gate < 0 || report < 0 || parent <= 0 || raw_syscall(__NR_getppid) != parent) {
    end();
  }
  char go = 0;
  long result;
  do {
    result = raw_syscall(__NR_read, gate, reinterpret_cast<long>(&go), 1);
  } while (result == -EINTR);
  if (result != 1 || raw_syscall(__NR_prctl, PR_SET_PDEATHSIG, 0) != 0) {
    end();
  }
  // Only the three streams reach the test program.
  raw_syscall(__NR_close, gate);
  if ((result = raw_syscall(__NR_fcntl, report, F_SETFD, FD_CLOEXEC)) < 0) {
    fail(report, ChildStage::redirect, result);
  }
  result = raw_syscall(__NR_execve, reinterpret_cast<long>(argv[k_held_program_argument]),
                       reinterpret_cast<long>(argv + k_held_argv_argument), reinterpret_cast<long>(envp));
  fail(report, ChildStage::exec, result);
}

}  // namespace
}  // namespace zorbek::platform

// The kernel's initial stack: argc, then argv and its null, then the
// environment and its null.
extern "C" [[noreturn]] void held_child_start(long* stack) {
  const long argc = stack[0];
  char** argv = reinterpret_cast<char**>(stack + 1);
  zorbek::platform::held_child(argc, argv, argv + argc + 1);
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
)");
#endif
