#pragma once
// How the termination of a test process and the collection of its output
// combine into the finished process's record.

#include <expected>

#include "core/output_close.hpp"
#include "core/run_error.hpp"
#include "core/status.hpp"

namespace zorbek::cli::process {

using core::k_output_close_timeout_code;

struct ProcessOutcome {
  core::OutputSpoolRef output;
  core::ProcessTermination termination;
  core::ProcessOutputState output_state = core::ProcessOutputState::complete;
  bool operator==(const ProcessOutcome&) const = default;
};

// First match wins: a termination failure; a finished capture (complete);
// for a mutant, an output failure coded "process.output.close.timeout"
// (the fallback reference, close_timed_out); else the output failure.
// `fallback` is the process's token with both counts 0.
std::expected<ProcessOutcome, core::EffectFailed> combine_process_outcome(
    std::expected<core::ProcessTermination, core::EffectFailed> termination,
    std::expected<core::OutputSpoolRef, core::EffectFailed> output, bool names_mutant, core::OutputSpoolRef fallback);

}  // namespace zorbek::cli::process
