#pragma once
// The init of a test's namespaces, as the held-child program becomes it.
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
// Asked on the gate (`k_held_end_word`), it ends the test itself, as the
// spawner stops it.

namespace zorbek::platform::held_program {

// Runs the test program `program` with `argv` and `envp` as its child and
// stays until it ends. The end record goes on the gate, which the init
// keeps: the report pipe carries only a failure to start, and its end of
// file the test program's exec. `count_left_up_to` as in `Assignment`;
// `copy` (with its mount's id) the directory to release, or null.
[[noreturn]] void run_init(long gate, long report, long lifeline, char* program, char** argv, char** envp,
                           unsigned int count_left_up_to, const char* copy, unsigned long long copy_mount);

}  // namespace zorbek::platform::held_program
