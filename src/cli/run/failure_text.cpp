/*
 * Builds the failure values and texts the run shell ends with: single failures, lists that keep
 * the order in which failures were met, and the line about a differing exit code. The functions
 * share no state. Results and lists come in by value and are moved through, so a caller must go on
 * with the returned one.
 */
#include "cli/run/failure_text.hpp"

#include <utility>

#include <fmt/format.h>

#include "core/run_error.hpp"

namespace zorbek::cli::run {

core::RunFailure plain_failure(std::string message, core::RunFailureKind kind) {
  // The first field, the code, stays empty, so a reader that needs one brings its own fallback.
  return core::RunFailure{{}, std::move(message), kind};
}

std::optional<core::RunFailure> effect_failure(const core::RunEvent& completion) {
  const auto* failed = std::get_if<core::EffectFailed>(&completion);
  if (failed == nullptr) {
    return std::nullopt;
  }
  return plain_failure(fmt::format("effect failed ({}): {}", core::run_error_code(failed->failure),
                                   core::run_error_message(failed->failure)));
}

RunResult append_failure(RunResult result, core::RunFailure failure) {
  core::RunFailures failures = result ? core::RunFailures{} : std::move(result.error());
  failures.push_back(std::move(failure));
  return std::unexpected(std::move(failures));
}

std::optional<core::RunFailures> combine_finalization_failures(std::optional<core::RunFailures> run_failure,
                                                               std::optional<std::string> cleanup_error,
                                                               std::optional<std::string> backend_error) {
  std::optional<core::RunFailures> out = std::move(run_failure);
  // Creates the list with the first part added, so that three absent inputs give nothing rather
  // than an empty list, which would read as a failed run.
  const auto add = [&out](std::string part) {
    if (!out) {
      out.emplace();
    }
    out->push_back(plain_failure(std::move(part)));
  };
  if (cleanup_error) {
    add("workspace cleanup failed: " + *cleanup_error);
  }
  if (backend_error) {
    add("process backend close failed: " + *backend_error);
  }
  return out;
}

std::optional<std::string> exit_code_mismatch_text(std::uint32_t exit_code, std::optional<std::uint32_t> reported) {
  if (!reported || *reported == exit_code) {
    return std::nullopt;
  }
  return fmt::format("exit code {} differs from the report's exit_code {}", exit_code, *reported);
}

}  // namespace zorbek::cli::run
