/*
 * Builds the error values that process work reports, and joins later cleanup failures onto an
 * earlier one. The builders first turn their cause into text and then share one helper that
 * assembles the I/O shape. The cause's structure ends there: an OS error number survives only
 * inside the message, so code that needs the number must look at the failure before it is
 * converted.
 */
#include "cli/process/process_error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "util/fatal.hpp"

namespace zorbek::cli::process {

IoFailure io_failure_os(int error_number) { return IoFailure{error_number, {}}; }

IoFailure io_failure_own(std::string message) { return IoFailure{0, std::move(message)}; }

// Number 0 selects the own text, so an OS failure needs a non-zero errno to show anything. On
// Linux, ENOENT reads "No such file or directory (os error 2)".
std::string io_failure_text(const IoFailure& failure) {
  if (failure.error_number != 0) {
    return fmt::format("{} (os error {})", std::strerror(failure.error_number), failure.error_number);
  }
  return failure.message;
}

namespace {

core::EffectFailed io_shape(core::EffectId id, std::string code, std::string_view operation,
                            std::optional<std::string_view> path, std::string message) {
  std::optional<std::string> owned_path;
  // Copied because the view may not outlive the call; an absent path stays distinct from an empty
  // one.
  if (path) {
    owned_path.emplace(*path);
  }
  return core::EffectFailed{id, core::RunError{core::RunError::Io{std::move(code), std::string(operation),
                                                                  std::move(owned_path), std::move(message)}}};
}

}  // namespace

core::EffectFailed effect_failed_io(core::EffectId id, std::string_view code, std::string_view operation,
                                    std::optional<std::string_view> path, const IoFailure& cause) {
  return io_shape(id, std::string(code), operation, path, io_failure_text(cause));
}

// Takes the code by value so that one assembled at run time, such as "process.stdout.read", can be
// moved in.
core::EffectFailed effect_failed_io_owned_code(core::EffectId id, std::string code, std::string_view operation,
                                               std::optional<std::string_view> path, const IoFailure& cause) {
  return io_shape(id, std::move(code), operation, path, io_failure_text(cause));
}

core::EffectFailed effect_failed_resource(core::EffectId id, std::string_view code, std::string_view operation,
                                          const platform::ResourceError& cause) {
  return io_shape(id, std::string(code), operation, std::nullopt, platform::resource_error_text(cause));
}

core::EffectFailed effect_failed_attach(core::EffectId id, const platform::ResourceError& cause,
                                        const std::optional<IoFailure>& cleanup_failure) {
  std::string message = platform::resource_error_text(cause);
  if (cleanup_failure) {
    message += "; spawned-child cleanup failed: " + io_failure_text(*cleanup_failure);
  }
  return io_shape(id, "process.resource.attach", "attach resource supervisor", std::nullopt, std::move(message));
}

// Changes only the primary's message; its code, operation and path stay. Repeated calls add
// segments in call order, as in "first; context: second; context: third".
void append_secondary_failure(core::EffectFailed& primary, std::string_view context,
                              const core::EffectFailed& secondary) {
  std::string_view text = "non-process cleanup failure";
  if (const auto* io = std::get_if<core::RunError::Io>(&secondary.failure.value)) {
    text = io->message;
  } else if (const auto* other = std::get_if<core::RunError::Other>(&secondary.failure.value)) {
    text = other->message;
  }
  // The segment is a string of its own, finished before the primary is touched, because the text
  // may be a view into the secondary's message.
  std::string segment = fmt::format("; {}: {}", context, text);
  if (auto* io = std::get_if<core::RunError::Io>(&primary.failure.value)) {
    io->message += segment;
  } else if (auto* other = std::get_if<core::RunError::Other>(&primary.failure.value)) {
    other->message += segment;
  } else {
    // A secondary of another shape gets a stand-by text above, but a primary of another shape has
    // no message to extend.
    util::fatal_internal("entered unreachable code: process cleanup produces only I/O or other failures");
  }
}

}  // namespace zorbek::cli::process
