#pragma once
// The failures of the run shell: how a failed effect reads, and how several
// failures met while stopping make one result. Stopping never aborts on a
// failure; each one is kept, in the order met (its line joins them by "; ").
// (The shutdown-grace failure is `shutdown_grace_expired` of the loop.)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_effects.hpp"
#include "core/run_failure.hpp"

namespace zorbek::cli::run {

// A finished command: its exit code, or the failures that replaced it.
using RunResult = std::expected<std::uint32_t, core::RunFailures>;

// A failure that stands alone, its message the whole text.
[[nodiscard]] core::RunFailure plain_failure(std::string message,
                                             core::RunFailureKind kind = core::RunFailureKind::Failed);

// "effect failed (<code>): <message>" for an `EffectFailed` completion, the
// code and message of its run error; nothing for any other event.
[[nodiscard]] std::optional<core::RunFailure> effect_failure(const core::RunEvent& completion);

// Always a failure: the result's failures with `failure` after them, or
// `failure` alone when the result was a success (its exit code is dropped).
[[nodiscard]] RunResult append_failure(RunResult result, core::RunFailure failure);

// The run's failures, then "workspace cleanup failed: <cleanup>", then
// "process backend close failed: <backend>"; nothing when all three are
// absent.
[[nodiscard]] std::optional<core::RunFailures> combine_finalization_failures(
    std::optional<core::RunFailures> run_failure, std::optional<std::string> cleanup_error,
    std::optional<std::string> backend_error);

// When the process ends with another exit code than the run_finished the
// report holds (a failure met after its delivery, or Ctrl+C during it), the
// line standard error carries to say so: "exit code <code> differs from the
// report's exit_code <reported>". Nothing when they agree or when the report
// holds no run_finished.
[[nodiscard]] std::optional<std::string> exit_code_mismatch_text(std::uint32_t exit_code,
                                                                 std::optional<std::uint32_t> reported);

}  // namespace zorbek::cli::run
