#pragma once
// What the spawner and the held-child program agree on: the program's
// arguments, and the report a child writes on its report pipe when it gives up
// before the test program runs. Both sides build this header; the program is
// freestanding, so it includes nothing.

namespace zorbek::platform {

// The held-child program's argv: its own name, the gate and report
// descriptors and the pid of the spawning process (decimal), the test
// program's path, then the test's argv. Its environment is the test's.
inline constexpr int k_held_gate_argument = 1;
inline constexpr int k_held_report_argument = 2;
inline constexpr int k_held_parent_argument = 3;
inline constexpr int k_held_program_argument = 4;
inline constexpr int k_held_argv_argument = 5;

// Where a child gave up: before it could start the held-child program
// (setting up its streams, session, directory and limits, or starting the
// program itself), or in that program at the test program's exec.
enum class ChildStage : int { stdin_open = 1, redirect, session, directory, limits, exec, held_program };

// Written whole, once, on the report pipe; end of file alone means the test
// program's exec succeeded.
struct ChildReport {
  int stage = 0;
  int error_number = 0;
};

}  // namespace zorbek::platform
