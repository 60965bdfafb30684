#pragma once
// The instant the runs of the metrics tests start at.

#include <chrono>

#include "cli/wait/clock.hpp"

namespace zorbek::cli::run::testing {

// An hour past the clock's zero, so that a test can stamp an event before the
// run began as well.
inline constexpr wait::Instant k_start = wait::Instant{} + std::chrono::hours(1);

}  // namespace zorbek::cli::run::testing
