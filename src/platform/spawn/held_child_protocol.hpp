#pragma once
// What the spawner and the held-child program agree on: the program's
// arguments, and the records a child writes on its report pipe. Both sides
// build this header; the program is freestanding, so it includes nothing.

namespace zorbek::platform {

// The held-child program's argv: its own name, the gate and report
// descriptors and the pid of the spawning process (decimal), the lifeline
// descriptor ("-" without one), the descriptors of the control groups'
// `tasks` files it enters itself (decimal, comma-separated; "-" for none),
// the test program's path, then the test's argv. Its environment is the
// test's.
inline constexpr int k_held_gate_argument = 1;
inline constexpr int k_held_report_argument = 2;
inline constexpr int k_held_parent_argument = 3;
inline constexpr int k_held_lifeline_argument = 4;
inline constexpr int k_held_groups_argument = 5;
inline constexpr int k_held_program_argument = 6;
inline constexpr int k_held_argv_argument = 7;
// At most this many groups to enter: one per controller hierarchy.
inline constexpr int k_held_group_limit = 4;

// The program argument of an init made before its test is known (its groups
// argument is then "-" and its environment empty): it says on the gate that
// it runs, then takes its test from there as one `Assignment`, with the
// descriptors of the groups to enter attached to its first byte.
inline constexpr char k_held_assigned_program[] = "+";

// What follows an `Assignment` on the gate: `limit_count` `AssignedLimit`s,
// then `text_size` bytes of NUL-terminated texts: the working directory
// (empty to stay), the test program's path, its `argc` arguments, its
// `envc` environment entries and the directory to cover (empty for none;
// the working directory lies below it). Once it has set up the test's view
// of the file system
// (held_child_main.cpp), moved to the directory, set the limits and entered
// the groups, the init says so on the gate once more.
struct Assignment {
  unsigned int text_size = 0;
  unsigned int argc = 0;
  unsigned int envc = 0;
  unsigned int limit_count = 0;
  unsigned int group_count = 0;
  // The init counts the processes left in its namespace when the test
  // program ends up to one past this many (0: it counts none).
  unsigned int count_left_up_to = 0;
};

struct AssignedLimit {
  int resource = 0;  // RLIMIT_*
  unsigned long long value = 0;
};

// Larger assignments are refused by both sides.
inline constexpr unsigned int k_assignment_text_limit = 64U * 1024U * 1024U;
inline constexpr unsigned int k_assignment_limit_count = 64;

// Where a child gave up: before it could start the held-child program
// (setting up its streams, session, directory and limits, its namespaces,
// or starting the program itself), or in that program on entering its
// control groups, at the test program's start (the clone of an init's
// child) or exec. `started` is no stage of failure and never written.
enum class ChildStage : int {
  started = 0,
  stdin_open = 1,
  redirect,
  session,
  directory,
  limits,
  exec,
  held_program,
  isolation,
  fork,
  groups,
};

// Written whole, once, on the report pipe, only for a failure; the pipe's
// end of file without one means the test program was exec'd (its write ends
// are close-on-exec, and an init lets go of its own once its child runs).
// The program writes one byte on the gate once it runs and is in its
// groups, when it is an init or has groups to enter. An init (the program
// given a lifeline, which starts the test program as its child) then writes
// a `TestEnd` there once the test program has ended.
struct ChildReport {
  int stage = 0;
  int error_number = 0;
};

// Once released, an init reads its gate for this one byte: the spawner stops
// the test and asks the init to end it itself. The init then ends every
// process of its namespace, releases the copy as after a plain end, and
// writes its `TestEnd` (`kind` 0 when the test program could not be reaped
// in time). Any other byte is ignored, and an init that never answers is
// ended from outside as if it had not been asked.
inline constexpr char k_held_end_word = 'e';

// How the test program ended, as its init reaped it, and when (the
// monotonic clock in nanoseconds, read at the reap).
struct TestEnd {
  enum Kind : int { exited = 1, signaled = 2 };
  int kind = 0;
  int value = 0;  // the exit code, or the signal number
  long long ended_ns = 0;
  // The processes of the namespace still alive then, the init not counted,
  // up to one past the count the assignment asked for; -1 when not counted.
  int left = -1;
  // 1 when the working directory's own mount (a copy of the spawner's,
  // bound in under a cover) was unmounted once no process was left: nothing
  // of it was open any more. 0 otherwise.
  int copy_released = 0;
};

}  // namespace zorbek::platform
