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
// as the init of the test's namespaces (below).

#include <asm-generic/poll.h>
#include <asm-generic/signal-defs.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>
#include <linux/wait.h>

#include "platform/spawn/held_child_protocol.hpp"
#include "platform/spawn/raw_syscall.hpp"

namespace zorbek::platform {
namespace {

constexpr int k_gave_up = 127;
constexpr long k_sigchld = 17;
constexpr long k_kernel_sigset_size = 8;
constexpr long k_clock_monotonic = 1;
// One signalfd record.
constexpr long k_signal_record_size = 128;

[[noreturn]] void end(int code = k_gave_up) {
  raw_syscall(__NR_exit_group, code);
  __builtin_unreachable();
}

void report_record(long report, const void* record, long size) {
  long result;
  do {
    result = raw_syscall(__NR_write, report, reinterpret_cast<long>(record), size);
  } while (result == -EINTR);
}

// Tells the spawner why the test program did not start, then ends.
[[noreturn]] void fail(long report, ChildStage stage, long result) {
  const ChildReport failed{static_cast<int>(stage), static_cast<int>(-result)};
  report_record(report, &failed, static_cast<long>(sizeof failed));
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

long read_retrying(long fd, void* into, long size) {
  long result;
  do {
    result = raw_syscall(__NR_read, fd, reinterpret_cast<long>(into), size);
  } while (result == -EINTR);
  return result;
}

// Whether every write end of the lifeline is closed: the spawner is gone.
bool lifeline_cut(long lifeline) {
  pollfd watch{static_cast<int>(lifeline), POLLIN, 0};
  long none[2] = {0, 0};
  const long ready = raw_syscall(__NR_ppoll, reinterpret_cast<long>(&watch), 1, reinterpret_cast<long>(none), 0, 0);
  return ready > 0 && (watch.revents & (POLLHUP | POLLERR)) != 0;
}

// ---- the init -------------------------------------------------------------
//
// With a lifeline this program is the first process of the test's PID
// namespace. The kernel ends every process of the namespace when it ends, and
// no process inside can signal it (it handles no signal) or trace it (it is
// not dumpable), so the test's processes end with it and with nothing else.
// It starts the test program as its child, reaps whatever is orphaned in the
// namespace, and ends when the test program has ended (passing on how and
// when) or when the lifeline reads end of file: only the spawner holds its
// write end, so that is the spawner's end, however it came. It keeps no
// standard stream, so the test's output ends when the test's processes do.

// The test program's start in a child of ours. The child's exec failure
// comes back on a close-on-exec pipe whose end of file says it ran. The
// child's pid, or the failure reported (never returns then).
long start_test_program(long report, char* program, char** argv, char** envp) {
  int exec_pipe[2];
  long result = raw_syscall(__NR_pipe2, reinterpret_cast<long>(exec_pipe), O_CLOEXEC);
  if (result < 0) {
    fail(report, ChildStage::fork, result);
  }
  const long child = raw_syscall(__NR_clone, k_sigchld, 0, 0, 0, 0);
  if (child == 0) {
    // A copy of this program's few pages until the exec: SIGCHLD goes back
    // to unblocked, every other descriptor of ours is close-on-exec.
    unsigned long empty = 0;
    raw_syscall(__NR_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, k_kernel_sigset_size);
    result = raw_syscall(__NR_execve, reinterpret_cast<long>(program), reinterpret_cast<long>(argv),
                         reinterpret_cast<long>(envp));
    const int error = static_cast<int>(-result);
    report_record(exec_pipe[1], &error, static_cast<long>(sizeof error));
    end();
  }
  raw_syscall(__NR_close, exec_pipe[1]);
  if (child < 0) {
    fail(report, ChildStage::fork, child);
  }
  int exec_error = 0;
  const long got = read_retrying(exec_pipe[0], &exec_error, static_cast<long>(sizeof exec_error));
  raw_syscall(__NR_close, exec_pipe[0]);
  if (got == static_cast<long>(sizeof exec_error)) {
    fail(report, ChildStage::exec, -exec_error);
  }
  return child;
}

// Reaps every ended child; true once `test` is among them, with `end` filled
// in.
bool reap_children(long test, TestEnd& end_record) {
  bool test_ended = false;
  for (;;) {
    int status = 0;
    const long pid = raw_syscall(__NR_wait4, -1, reinterpret_cast<long>(&status), WNOHANG | __WALL, 0);
    if (pid == -EINTR) {
      continue;
    }
    if (pid <= 0) {
      return test_ended;
    }
    if (pid != test) {
      continue;
    }
    long long now[2] = {0, 0};
    raw_syscall(__NR_clock_gettime, k_clock_monotonic, reinterpret_cast<long>(now));
    end_record.ended_ns = now[0] * 1'000'000'000LL + now[1];
    if ((status & 0x7f) == 0) {
      end_record.kind = TestEnd::exited;
      end_record.value = (status >> 8) & 0xff;
    } else {
      end_record.kind = TestEnd::signaled;
      end_record.value = status & 0x7f;
    }
    test_ended = true;
  }
}

[[noreturn]] void run_init(long report, long lifeline, char* program, char** argv, char** envp) {
  long result;
  if ((result = raw_syscall(__NR_prctl, PR_SET_DUMPABLE, 0)) != 0) {
    fail(report, ChildStage::held_program, result);
  }
  if ((result = raw_syscall(__NR_fcntl, report, F_SETFD, FD_CLOEXEC)) < 0 ||
      (result = raw_syscall(__NR_fcntl, lifeline, F_SETFD, FD_CLOEXEC)) < 0) {
    fail(report, ChildStage::redirect, result);
  }
  // SIGCHLD is read from a signalfd, blocked from before the fork so that
  // no end is missed.
  unsigned long child_signal = 1UL << (k_sigchld - 1);
  raw_syscall(__NR_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&child_signal), 0, k_kernel_sigset_size);
  const long signals = raw_syscall(__NR_signalfd4, -1, reinterpret_cast<long>(&child_signal), k_kernel_sigset_size,
                                   O_CLOEXEC | O_NONBLOCK);
  if (signals < 0) {
    fail(report, ChildStage::fork, signals);
  }
  const long test = start_test_program(report, program, argv, envp);
  for (long fd = 0; fd <= 2; ++fd) {
    raw_syscall(__NR_close, fd);
  }
  const ChildReport started{static_cast<int>(ChildStage::started), 0};
  report_record(report, &started, static_cast<long>(sizeof started));
  TestEnd end_record;
  for (;;) {
    if (reap_children(test, end_record)) {
      report_record(report, &end_record, static_cast<long>(sizeof end_record));
      end(0);
    }
    pollfd watch[2] = {{static_cast<int>(lifeline), POLLIN, 0}, {static_cast<int>(signals), POLLIN, 0}};
    result = raw_syscall(__NR_ppoll, reinterpret_cast<long>(watch), 2, 0, 0, 0);
    if (result < 0 && result != -EINTR) {
      end();
    }
    if ((watch[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char byte;
      // The spawner never writes: anything but data is its end.
      if (read_retrying(lifeline, &byte, 1) <= 0) {
        end();
      }
    }
    char record[k_signal_record_size];
    while (read_retrying(signals, record, k_signal_record_size) > 0) {
    }
  }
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
  if (gate < 0 || report < 0 || parent <= 0 || (has_lifeline && lifeline < 0)) {
    end();
  }
  // The death signal set before the exec that started this program is still
  // set: a spawner that dies from now on takes us with it, and one gone
  // already is seen here: by the lifeline, or (the first process of a PID
  // namespace has no parent it can name) by our parent.
  if (has_lifeline ? lifeline_cut(lifeline) : raw_syscall(__NR_getppid) != parent) {
    end();
  }
  // An init tells the spawner it runs as this program (and no longer as the
  // spawner's child sharing its memory): only now are its own files in /proc
  // its own, where the spawner maps its user namespace.
  if (has_lifeline) {
    const char ready = 'r';
    raw_syscall(__NR_write, gate, reinterpret_cast<long>(&ready), 1);
  }
  char go = 0;
  const long result = read_retrying(gate, &go, 1);
  if (result != 1 || raw_syscall(__NR_prctl, PR_SET_PDEATHSIG, 0) != 0) {
    end();
  }
  raw_syscall(__NR_close, gate);
  char* program = argv[k_held_program_argument];
  char** test_argv = argv + k_held_argv_argument;
  if (has_lifeline) {
    run_init(report, lifeline, program, test_argv, envp);
  }
  // Only the three streams reach the test program.
  if (const long cloexec = raw_syscall(__NR_fcntl, report, F_SETFD, FD_CLOEXEC); cloexec < 0) {
    fail(report, ChildStage::redirect, cloexec);
  }
  const long exec = raw_syscall(__NR_execve, reinterpret_cast<long>(program), reinterpret_cast<long>(test_argv),
                                reinterpret_cast<long>(envp));
  fail(report, ChildStage::exec, exec);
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
