#pragma once
// The failures of a test process as `EffectFailed` values: `Io` (code,
// operation, optional path, message) when a system call, an I/O operation or
// the resource backend failed, `Other` (code, message) for everything else.
// Every code begins "process.". A failure met while cleaning up after another
// is appended to the first one's message, so one value tells the whole chain.

#include <optional>
#include <string>
#include <string_view>

#include "core/run_error.hpp"
#include "platform/job/job.hpp"

namespace zorbek::cli::process {

// An I/O failure of this subsystem: an OS error number, or a text of its own
// (error_number 0). Displayed as the system's message, " (os error N)"; or
// the own text alone.
struct IoFailure {
  int error_number = 0;
  std::string message;
  bool operator==(const IoFailure&) const = default;
};
IoFailure io_failure_os(int error_number);
IoFailure io_failure_own(std::string message);
std::string io_failure_text(const IoFailure& failure);

core::EffectFailed effect_failed_io(core::EffectId id, std::string_view code, std::string_view operation,
                                    std::optional<std::string_view> path, const IoFailure& cause);
core::EffectFailed effect_failed_io_owned_code(core::EffectId id, std::string code, std::string_view operation,
                                               std::optional<std::string_view> path, const IoFailure& cause);
// `Io` without path; the message is the backend error's text.
core::EffectFailed effect_failed_resource(core::EffectId id, std::string_view code, std::string_view operation,
                                          const platform::ResourceError& cause);
// "process.resource.attach", operation "attach resource supervisor"; the
// cleanup failure of the spawned child, when there is one, follows as
// "; spawned-child cleanup failed: " and its text.
core::EffectFailed effect_failed_attach(core::EffectId id, const platform::ResourceError& cause,
                                        const std::optional<IoFailure>& cleanup_failure);

// Appends "; ", the context, ": " and the secondary's message (or
// "non-process cleanup failure" for a secondary of another shape) to the
// primary's message. A primary that is neither `Io` nor `Other` is a fatal
// internal error.
void append_secondary_failure(core::EffectFailed& primary, std::string_view context,
                              const core::EffectFailed& secondary);

// The contexts of secondary failures.
inline constexpr std::string_view k_context_supervisor_destruction = "supervisor destruction failed";
inline constexpr std::string_view k_context_cleanup_after_wait = "supervised cleanup after wait error failed";
inline constexpr std::string_view k_context_termination_also = "supervised termination also failed";
inline constexpr std::string_view k_context_termination_retry = "supervisor termination retry failed";
inline constexpr std::string_view k_context_direct_kill = "direct root kill failed";
inline constexpr std::string_view k_context_root_reap = "root reap failed";
inline constexpr std::string_view k_context_root_wait_also = "root wait also failed";

}  // namespace zorbek::cli::process
