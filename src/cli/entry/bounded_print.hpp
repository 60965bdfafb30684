#pragma once
// The one way a failure reaches standard error: the text is written on a
// thread of its own and waited for at most two seconds, so a standard error
// nobody reads (a full pipe, a stopped terminal) never holds the process. A
// write still blocked then is left behind; the process ends without it.
// When no thread can be started for it, the text is written on the caller's
// thread as far as standard error takes it without blocking.

#include <chrono>
#include <string_view>

namespace zorbek::cli::entry {

inline constexpr std::chrono::seconds k_failure_print_wait{2};

// Writes all of `text` to standard error, waiting at most `wait`. Once one
// write was left blocked, later ones do not wait at all: standard error is
// known to be stuck. A failed write is dropped.
void print_to_standard_error(std::string_view text, std::chrono::milliseconds wait = k_failure_print_wait);

}  // namespace zorbek::cli::entry
