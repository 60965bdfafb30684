#pragma once
// Writing to a descriptor whose reader may be slow, paused, or gone quiet,
// and which another holder of it may have made non-blocking: the bytes go
// out in pieces that a pipe with room always takes whole, each once poll
// says there is room, so no write blocks past the caller's limit and a
// would-block answer is waited out instead of failed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

namespace zorbek::cli::log {

// How long a write may still wait for its reader, asked again at every
// wait: none is no limit (the wait is then re-asked at least every
// `k_paced_recheck`, so a limit that appears meanwhile is kept), zero or
// less is none left.
using WaitLeft = std::function<std::optional<std::chrono::nanoseconds>()>;

inline constexpr std::chrono::milliseconds k_paced_recheck{100};

struct PacedWrite {
  std::size_t written = 0;
  // Empty when every byte was written; `std::errc::timed_out` when the
  // reader took nothing more before the limit; else the system's error.
  std::error_code error;
};

// Writes `bytes` to `fd`, waiting for room as `left` allows. `taken` (when
// set) is told of each piece the descriptor took, as it is taken.
[[nodiscard]] PacedWrite write_paced(int fd, std::string_view bytes, const WaitLeft& left,
                                     const std::function<void(std::size_t)>& taken = {});

}  // namespace zorbek::cli::log
