#pragma once
// Fatal internal errors and always-on assertions.
//
// A violated internal invariant is not a failure value: the process writes
// "internal error: <text>" to standard error and ends with exit code 70.

#include <exception>
#include <string_view>

namespace zorbek::util {

inline constexpr int k_internal_error_exit_code = 70;

// Writes "internal error: " + text and a newline to standard error with a
// single write, runs the exit hook (once, even when several threads fail at
// the same time), then ends the process with code 70. Safe from any thread.
[[noreturn]] void fatal_internal(std::string_view text) noexcept;

// The same for an exception that reached a thread's or a stack's entry:
// "internal error: <what>: <its text>", joined without allocating, since the
// exception may be a failed allocation.
[[noreturn]] void fatal_internal_exception(const char* what, const std::exception& error) noexcept;

// What must still happen when the process ends on an internal error: the
// program kills the test processes of a run here. Set once at start; a hook
// that itself fails internally ends the process without running again.
using FatalExitHook = void (*)() noexcept;
void set_fatal_exit_hook(FatalExitHook hook) noexcept;

}  // namespace zorbek::util

#define ZORBEK_STRINGIFY_INNER(x) #x
#define ZORBEK_STRINGIFY(x) ZORBEK_STRINGIFY_INNER(x)

// Always on, also in release builds.
#define ZORBEK_ASSERT(cond)                                                                                      \
  do {                                                                                                           \
    if (!(cond)) [[unlikely]] {                                                                                  \
      ::zorbek::util::fatal_internal("assertion failed: " #cond " at " __FILE__ ":" ZORBEK_STRINGIFY(__LINE__)); \
    }                                                                                                            \
  } while (false)
