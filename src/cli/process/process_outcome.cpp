/*
 * Folds a process's end and its collected output into one record or one failure, testing the
 * termination first so later branches can dereference it.
 */
#include "cli/process/process_outcome.hpp"

namespace zorbek::cli::process {

std::expected<ProcessOutcome, core::EffectFailed> combine_process_outcome(
    std::expected<core::ProcessTermination, core::EffectFailed> termination,
    std::expected<core::OutputSpoolRef, core::EffectFailed> output, bool names_mutant, core::OutputSpoolRef fallback) {
  // When both inputs failed, only this failure is returned and the output's is dropped.
  if (!termination) {
    return std::unexpected(std::move(termination.error()));
  }
  if (output) {
    return ProcessOutcome{std::move(*output), *termination, core::ProcessOutputState::complete};
  }
  const auto* other = std::get_if<core::RunError::Other>(&output.error().failure.value);
  // `other` is null for any other kind of failure, so it is tested before its code is read.
  if (names_mutant && other != nullptr && other->code == k_output_close_timeout_code) {
    return ProcessOutcome{std::move(fallback), *termination, core::ProcessOutputState::close_timed_out};
  }
  return std::unexpected(std::move(output.error()));
}

}  // namespace zorbek::cli::process
