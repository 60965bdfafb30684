#pragma once
// The program's entry: everything `main` does, so that `main.cpp` holds only
// `main`. Never returns: the process ends with the command's exit code.
//
// Order: the process made not dumpable (nothing may trace it or open its
// descriptors), standard descriptors and SIGPIPE made safe, SIGINT, SIGTERM
// and SIGHUP taken by their own thread (interrupt.hpp) before any other
// thread exists, standard error probed for a terminal, the diagnostics
// pipeline started, the runtime built (failure is fatal), the command run to
// completion, the exit events emitted, the writer thread stopped (at most
// 250 ms), standard output flushed, _Exit(code).

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace zorbek::cli::entry {

// Turns the process's arguments (the first is the program path) into a
// command, runs it on the runtime and yields the exit code. Passed in by
// `main`, so the entry does not depend on the commands it starts.
using CommandBody = boost::asio::awaitable<int> (*)(std::vector<std::string> args);

[[noreturn]] void program_main(int argc, char** argv, CommandBody body);

// Reopens each of descriptors 0, 1 and 2 that is closed onto /dev/null, read
// only, so a file the program opens later can never take the place of a
// standard stream while writes to a closed output keep failing. False when a
// closed one could not be reopened.
bool reopen_closed_standard_descriptors() noexcept;

// Makes a write to a closed pipe fail with EPIPE instead of killing the
// process. A no-op handler rather than SIG_IGN: a handler goes back to the
// default in every program we start, an ignored signal would stay ignored.
void make_broken_pipes_errors() noexcept;

}  // namespace zorbek::cli::entry
