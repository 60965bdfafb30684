#pragma once
// Run results as their failure line reads, for tests that compare texts.

#include <string>
#include <utility>

#include "cli/run/failure_text.hpp"

namespace zorbek::cli::run {

// A failed result of one failure that stands alone.
inline RunResult failed_run(std::string text) {
  return std::unexpected(core::RunFailures{plain_failure(std::move(text))});
}

// The result's failure line; empty for a success.
inline std::string failure_line(const RunResult& result) {
  return result ? std::string() : core::run_failures_text(result.error());
}

}  // namespace zorbek::cli::run
