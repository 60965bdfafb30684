#pragma once
// Waiting for a process that a test expects to end, without reaping it.

#include <sys/types.h>

#include <chrono>

namespace zorbek::testing {

// True once `pid` is gone or a zombie, polling until `within` has passed:
// whoever owns the child may reap it at any moment, so a zombie counts as gone.
[[nodiscard]] bool process_gone(pid_t pid, std::chrono::milliseconds within = std::chrono::seconds(20));

}  // namespace zorbek::testing
