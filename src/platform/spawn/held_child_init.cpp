// The init of a test's namespaces (held_child_init.hpp): part of the
// held-child program, built with it.

#include "platform/spawn/held_child_init.hpp"

#include <asm-generic/poll.h>
#include <asm-generic/signal-defs.h>
#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/prctl.h>
#include <linux/wait.h>

#include "platform/spawn/held_child_calls.hpp"
#include "platform/spawn/held_child_protocol.hpp"
#include "platform/spawn/raw_syscall.hpp"

// clone(2) with `flags` onto the stack below `stack_top` (16-byte aligned),
// where the child calls `entry(argument)`, which never returns; in the
// caller, the child's pid or -error. (asm in held_child_main.cpp)
extern "C" long held_clone_vm(long flags, void* stack_top, void (*entry)(void*), void* argument);

namespace zorbek::platform::held_program {
namespace {

constexpr long k_sigchld = 17;
constexpr long k_kernel_sigset_size = 8;
constexpr long k_clock_monotonic = 1;
constexpr long k_sigkill = 9;
constexpr long k_umount_nofollow = 8;
// How long the processes a test left may take to end before the copy is
// given up as not released.
constexpr long long k_release_budget_ns = 50'000'000;
// The same for a test the spawner stops: its processes are killed while they
// run, and a large one's memory takes its time to go (some 75 ms were seen),
// which the kill from outside would have waited for too. The spawner waits a
// little longer (`ProcessTimings::init_end_wait`).
constexpr long long k_stop_budget_ns = 90'000'000;
// One signalfd record.
constexpr long k_signal_record_size = 128;
constexpr long k_clone_vm = 0x00000100;
// The test program's child runs on this much of the init's stack until its
// exec: a few calls deep, no more.
constexpr unsigned long k_test_stack_size = 4096;

// The test program's start in a child of ours that shares our memory until
// its exec (nothing of this program's is copied for it) and runs meanwhile
// on a stack of its own, inside our frame. It has our descriptors, the
// report pipe's write end among them (close-on-exec), which we close as soon
// as it runs: its exec then closes the pipe's last write end, and that end of
// file tells the spawner the test program runs, without a word of ours. A
// failed exec is written there by the child, which marks it for us too.
struct TestStart {
  char* program;
  char** argv;
  char** envp;
  long report;
  volatile int exec_failed;
};

[[noreturn]] void held_test_start(void* argument) {
  auto& start = *static_cast<TestStart*>(argument);
  unsigned long empty = 0;
  raw_syscall(__NR_rt_sigprocmask, SIG_SETMASK, reinterpret_cast<long>(&empty), 0, k_kernel_sigset_size);
  // The capability our view was set up with is ours, not the test's: with
  // none left to pass on, the exec of a program whose user is not root in
  // our user namespace leaves it none.
  raw_syscall(__NR_prctl, PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  const long result = raw_syscall(__NR_execve, reinterpret_cast<long>(start.program),
                                  reinterpret_cast<long>(start.argv), reinterpret_cast<long>(start.envp));
  const ChildReport failed{static_cast<int>(ChildStage::exec), static_cast<int>(-result)};
  report_record(start.report, &failed, static_cast<long>(sizeof failed));
  start.exec_failed = 1;
  end();
}

// The test program's end, by its wait status, reaped now.
void note_test_end(int status, TestEnd& end_record) {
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
    if (pid == test) {
      note_test_end(status, end_record);
      test_ended = true;
    }
  }
}

// The kernel's layout of one getdents64 record.
struct DirectoryEntry {
  unsigned long long inode;
  long long offset;
  unsigned short length;
  unsigned char type;
  char name[1];
};

// Whether /proc/<name>/stat says the process has ended but is not reaped.
bool is_zombie(const char* name) {
  char path[32] = "/proc/";
  long at = 6;
  for (const char* c = name; *c != '\0' && at < 24; ++c) {
    path[at++] = *c;
  }
  for (const char* c = "/stat"; *c != '\0'; ++c) {
    path[at++] = *c;
  }
  path[at] = '\0';
  const long file = raw_syscall(__NR_openat, -100, reinterpret_cast<long>(path), O_RDONLY | O_CLOEXEC);
  if (file < 0) {
    return true;  // gone meanwhile
  }
  char text[512];
  const long size = read_retrying(file, text, static_cast<long>(sizeof text));
  raw_syscall(__NR_close, file);
  // The name may hold blanks and parentheses: the state follows the last ')'.
  long close = -1;
  for (long i = 0; i < size; ++i) {
    if (text[i] == ')') {
      close = i;
    }
  }
  return close < 0 || close + 2 >= size || text[close + 2] == 'Z' || text[close + 2] == 'X';
}

// The processes of our namespace that are alive, ourselves not counted, up
// to one past `up_to`: what the test left when its program ended, which our
// own end is about to end before anyone outside could count it. -1 when our
// /proc cannot be read.
int count_left(unsigned int up_to) {
  const long directory =
      raw_syscall(__NR_openat, -100, reinterpret_cast<long>("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    return -1;
  }
  alignas(8) char entries[2048];
  unsigned int alive = 0;
  for (;;) {
    const long size = raw_syscall(__NR_getdents64, directory, reinterpret_cast<long>(entries), sizeof entries);
    if (size <= 0) {
      break;
    }
    for (long at = 0; at < size && alive <= up_to;) {
      const auto* entry = reinterpret_cast<const DirectoryEntry*>(entries + at);
      at += entry->length;
      const char* name = entry->name;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        number = number && *c >= '0' && *c <= '9';
      }
      if (number && !same_text(name, "1") && !is_zombie(name)) {
        ++alive;
      }
    }
    if (alive > up_to) {
      break;
    }
  }
  raw_syscall(__NR_close, directory);
  return static_cast<int>(alive);
}

// Ends every process left in our namespace and reaps it, for at most
// `budget_ns`; true once none is left. `test` (0 once reaped) is
// the test program, whose end then goes into `end_record`: a kill of -1 from
// the init of a namespace reaches every other process there, stopped ones
// too.
bool end_all_left(long signals, long long budget_ns, long test, TestEnd& end_record) {
  raw_syscall(__NR_kill, -1, k_sigkill);
  long long now[2] = {0, 0};
  raw_syscall(__NR_clock_gettime, k_clock_monotonic, reinterpret_cast<long>(now));
  const long long until = now[0] * 1'000'000'000LL + now[1] + budget_ns;
  for (;;) {
    int status = 0;
    const long pid = raw_syscall(__NR_wait4, -1, reinterpret_cast<long>(&status), WNOHANG | __WALL, 0);
    if (pid == -ECHILD) {
      return true;
    }
    if (pid > 0 && pid == test) {
      note_test_end(status, end_record);
    }
    if (pid > 0 || pid == -EINTR) {
      continue;
    }
    raw_syscall(__NR_clock_gettime, k_clock_monotonic, reinterpret_cast<long>(now));
    const long long left = until - (now[0] * 1'000'000'000LL + now[1]);
    if (pid < 0 || left <= 0) {
      return false;
    }
    const long long wait[2] = {left / 1'000'000'000LL, left % 1'000'000'000LL};
    pollfd watch{static_cast<int>(signals), POLLIN, 0};
    raw_syscall(__NR_ppoll, reinterpret_cast<long>(&watch), 1, reinterpret_cast<long>(wait), 0, 0);
    char record[k_signal_record_size];
    while (read_retrying(signals, record, k_signal_record_size) > 0) {
    }
  }
}

// Whether nothing of the copy is open any more: with no process left, we
// leave the copy and unmount its mount in our namespace (ours alone: our
// mounts are private). The kernel refuses while anything holds a file of it
// open (a descriptor in flight in a socket no process holds, a mapping) or
// a mount is made inside it. A file's close is reported to its watchers
// before its hold on the mount goes, so once this succeeds every write to
// the copy has been reported.
bool release_copy(long signals, const char* copy, unsigned long long copy_mount, TestEnd& end_record) {
  if (copy == nullptr || !end_all_left(signals, k_release_budget_ns, 0, end_record) ||
      raw_syscall(__NR_chdir, reinterpret_cast<long>("/")) != 0) {
    return false;
  }
  // The copy's own mount, not one the test put over it.
  return mount_of(copy) == copy_mount &&
         raw_syscall(__NR_umount2, reinterpret_cast<long>(copy), k_umount_nofollow) == 0;
}

// The spawner stops the test: everything of the namespace is ended and
// reaped as after a plain end, the copy released once nothing is left, and
// the record written as then. A test that could not be reaped within the
// budget leaves the record without a kind; the spawner then ends the rest.
[[noreturn]] void end_when_asked(long signals, long gate, long test, const TestStart& start, const char* copy,
                                 unsigned long long copy_mount, TestEnd& end_record) {
  const bool ended = end_all_left(signals, k_stop_budget_ns, test, end_record);
  if (start.exec_failed != 0) {
    end();
  }
  end_record.copy_released = ended && release_copy(signals, copy, copy_mount, end_record) ? 1 : 0;
  report_record(gate, &end_record, static_cast<long>(sizeof end_record));
  end(0);
}

}  // namespace

[[noreturn]] void run_init(long gate, long report, long lifeline, char* program, char** argv, char** envp,
                           unsigned int count_left_up_to, const char* copy, unsigned long long copy_mount) {
  long result;
  if ((result = raw_syscall(__NR_prctl, PR_SET_DUMPABLE, 0)) != 0) {
    fail(report, ChildStage::held_program, result);
  }
  if ((result = raw_syscall(__NR_fcntl, report, F_SETFD, FD_CLOEXEC)) < 0 ||
      (result = raw_syscall(__NR_fcntl, gate, F_SETFD, FD_CLOEXEC)) < 0 ||
      (result = raw_syscall(__NR_fcntl, lifeline, F_SETFD, FD_CLOEXEC)) < 0) {
    fail(report, ChildStage::redirect, result);
  }
  // SIGCHLD is read from a signalfd, blocked from before the clone so that
  // no end is missed.
  unsigned long child_signal = 1UL << (k_sigchld - 1);
  raw_syscall(__NR_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&child_signal), 0, k_kernel_sigset_size);
  const long signals = raw_syscall(__NR_signalfd4, -1, reinterpret_cast<long>(&child_signal), k_kernel_sigset_size,
                                   O_CLOEXEC | O_NONBLOCK);
  if (signals < 0) {
    fail(report, ChildStage::fork, signals);
  }
  TestStart start{program, argv, envp, report, 0};
  alignas(16) char test_stack[k_test_stack_size];
  const long test = held_clone_vm(k_clone_vm | k_sigchld, test_stack + sizeof test_stack, held_test_start, &start);
  if (test < 0) {
    fail(report, ChildStage::fork, test);
  }
  raw_syscall(__NR_close, report);
  for (long fd = 0; fd <= 2; ++fd) {
    raw_syscall(__NR_close, fd);
  }
  TestEnd end_record;
  long listen_gate = gate;
  for (;;) {
    if (reap_children(test, end_record)) {
      // The child has ended: what it marked is there to read.
      if (start.exec_failed != 0) {
        end();
      }
      if (count_left_up_to > 0) {
        end_record.left = count_left(count_left_up_to);
      }
      end_record.copy_released = release_copy(signals, copy, copy_mount, end_record) ? 1 : 0;
      report_record(gate, &end_record, static_cast<long>(sizeof end_record));
      end(0);
    }
    pollfd watch[3] = {{static_cast<int>(lifeline), POLLIN, 0},
                       {static_cast<int>(signals), POLLIN, 0},
                       {static_cast<int>(listen_gate), POLLIN, 0}};
    result = raw_syscall(__NR_ppoll, reinterpret_cast<long>(watch), 3, 0, 0, 0);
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
    if ((watch[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char word = 0;
      // The lifeline tells the spawner's end; a gate with nothing more to
      // say is no longer watched.
      if (read_retrying(gate, &word, 1) <= 0) {
        listen_gate = -1;
      } else if (word == k_held_end_word) {
        end_when_asked(signals, gate, test, start, copy, copy_mount, end_record);
      }
    }
    char record[k_signal_record_size];
    while (read_retrying(signals, record, k_signal_record_size) > 0) {
    }
  }
}

}  // namespace zorbek::platform::held_program
