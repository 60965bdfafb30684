#pragma once
// The held-child program as an executable descriptor: a sealed memory file
// holding the embedded image, made once per process at first use and kept
// open (close-on-exec) for its life. A child execs it with execveat and
// AT_EMPTY_PATH.

#include <expected>

namespace zorbek::platform {

// The descriptor, or the error number of the failed memfd_create, write or
// seal. A failure is remembered: every later call answers it too. Thread-safe.
[[nodiscard]] std::expected<int, int> held_child_program();

}  // namespace zorbek::platform
