#pragma once
// The instant the runs of the metrics tests start at.

#include <chrono>

#include "cli/main/clock.hpp"

namespace zorbek::cli::run::testing {

// An hour past the clock's zero, so that a test can stamp an event before the
// run began as well.
inline constexpr main::Instant k_start = main::Instant{} + std::chrono::hours(1);

}  // namespace zorbek::cli::run::testing
