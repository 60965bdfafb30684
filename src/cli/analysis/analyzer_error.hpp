#pragma once
// The analyzer's failures: every failure of the analysis (plan-time step,
// whole-source and per-file passes, run-time task) is one `EffectFailed` with
// a dotted code of the analyzer.* family and an English message. This file
// holds the codes, the fixed messages, how a discovery error, a read failure
// and a decoding failure become such values, and the duration text the
// timeout messages use.

#include <string>
#include <string_view>

#include "core/duration.hpp"
#include "core/run_error.hpp"
#include "discovery/analysis_error.hpp"

namespace zorbek::cli::analysis {

inline constexpr std::string_view k_code_timeout = "analyzer.timeout";
inline constexpr std::string_view k_code_task = "analyzer.task";
inline constexpr std::string_view k_code_cancelled = "analyzer.cancelled";
inline constexpr std::string_view k_code_source_read = "analyzer.source.read";
inline constexpr std::string_view k_code_source_encoding = "analyzer.source.encoding";
inline constexpr std::string_view k_code_exception_hierarchy = "analyzer.exception_hierarchy";
inline constexpr std::string_view k_code_depth = "analyzer.depth";
inline constexpr std::string_view k_code_candidate = "analyzer.candidate";
inline constexpr std::string_view k_code_store = "analyzer.store";

inline constexpr std::string_view k_cancelled_message = "analyzer was cancelled";
inline constexpr std::string_view k_file_not_found_message = "root-relative file was not found";
inline constexpr std::string_view k_span_boundary_message = "decoded candidate span is not an original source boundary";
inline constexpr std::string_view k_sequence_overflow_message = "candidate sequence overflow";

// A duration as the analyzer writes it: items largest unit first, separated
// by one blank, each only when non-zero ("1m 30s", "1s 500ms", "2days");
// a zero duration is "0s".
[[nodiscard]] std::string analyzer_duration_text(core::Duration d);

// "--analyzer-timeout expired after {d}".
[[nodiscard]] core::EffectFailed analyzer_timeout_expired(core::Duration timeout);
// "--analyzer-timeout duration {d} is outside the supported deadline range".
[[nodiscard]] core::EffectFailed analyzer_timeout_out_of_range(core::Duration timeout);

[[nodiscard]] core::EffectFailed analyzer_cancelled(core::EffectId id);

// A discovery error of the file `path`: only the depth message names it.
[[nodiscard]] core::EffectFailed discovery_failure(core::EffectId id, std::string_view path,
                                                   const discovery::ExceptionHierarchyError& error);

// The failure of reading one file: nothing there, or the reader's own text.
struct SourceReadError {
  enum class Kind : std::uint8_t { not_found, failed };
  Kind kind = Kind::failed;
  std::string message;  // failed only
};
[[nodiscard]] core::EffectFailed source_read_failure(core::EffectId id, const SourceReadError& error);

// The code and the message of a failure the analysis produced (every one is
// of kind "other").
[[nodiscard]] std::string_view analyzer_failure_code(const core::EffectFailed& failed);
[[nodiscard]] std::string_view analyzer_failure_message(const core::EffectFailed& failed);

}  // namespace zorbek::cli::analysis
