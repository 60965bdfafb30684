#include "cli/run/failure_text.hpp"

#include <vector>

#include <fmt/format.h>

#include "core/run_error.hpp"

namespace zorbek::cli::run {

std::optional<std::string> effect_failure_text(const core::RunEvent& completion) {
  const auto* failed = std::get_if<core::EffectFailed>(&completion);
  if (failed == nullptr) {
    return std::nullopt;
  }
  return fmt::format("effect failed ({}): {}", core::run_error_code(failed->failure),
                     core::run_error_message(failed->failure));
}

std::string join_error_messages(std::string first, std::optional<std::string> second) {
  if (!second) {
    return first;
  }
  first += "; ";
  first += *second;
  return first;
}

RunResult append_failure_message(RunResult result, std::string message) {
  if (result) {
    return std::unexpected(std::move(message));
  }
  return std::unexpected(join_error_messages(std::move(result.error()), std::move(message)));
}

std::optional<std::string> combine_finalization_failures(std::optional<std::string> run_failure,
                                                         std::optional<std::string> cleanup_error,
                                                         std::optional<std::string> backend_error) {
  std::optional<std::string> out = std::move(run_failure);
  const auto add = [&out](std::string part) {
    out = out ? join_error_messages(std::move(*out), std::move(part)) : std::move(part);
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

bool mentions_shutdown_grace_expired(std::string_view text) noexcept {
  return text.find("shutdown grace expired") != std::string_view::npos;
}

}  // namespace zorbek::cli::run
