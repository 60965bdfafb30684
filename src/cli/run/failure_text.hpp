#pragma once
// The failure texts of the run shell: how a failed effect reads, and how
// several failures met while stopping merge into one text. Stopping never
// aborts on a failure; each one is kept, in the order met, joined by "; ".
// (The shutdown-grace text is `format_shutdown_grace_expired` of the loop.)

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/run_effects.hpp"

namespace zorbek::cli::run {

// A finished command: its exit code, or the failure that replaced it.
using RunResult = std::expected<std::uint32_t, std::string>;

// "effect failed (<code>): <message>" for an `EffectFailed` completion, the
// code and message of its run error; nothing for any other event.
[[nodiscard]] std::optional<std::string> effect_failure_text(const core::RunEvent& completion);

// `first`, or `first` + "; " + `second` when a second text is given (even an
// empty one).
[[nodiscard]] std::string join_error_messages(std::string first, std::optional<std::string> second);

// Always a failure: the result's failure text joined with `message`, or
// `message` alone when the result was a success (its exit code is dropped).
[[nodiscard]] RunResult append_failure_message(RunResult result, std::string message);

// The run's failure text, then "workspace cleanup failed: <cleanup>", then
// "process backend close failed: <backend>", the present ones joined by
// "; "; nothing when all three are absent.
[[nodiscard]] std::optional<std::string> combine_finalization_failures(std::optional<std::string> run_failure,
                                                                       std::optional<std::string> cleanup_error,
                                                                       std::optional<std::string> backend_error);

// When the process ends with another exit code than the run_finished the
// report holds (a failure met after its delivery, or Ctrl+C during it), the
// line standard error carries to say so: "exit code <code> differs from the
// report's exit_code <reported>". Nothing when they agree or when the report
// holds no run_finished.
[[nodiscard]] std::optional<std::string> exit_code_mismatch_text(std::uint32_t exit_code,
                                                                 std::optional<std::uint32_t> reported);

// True when `text` holds "shutdown grace expired" anywhere: such a text
// repeats a failure the run already records.
[[nodiscard]] bool mentions_shutdown_grace_expired(std::string_view text) noexcept;

}  // namespace zorbek::cli::run
