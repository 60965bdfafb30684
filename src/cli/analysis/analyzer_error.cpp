/*
 * Builds the failures that the analysis reports and reads their code and message back. The
 * builders wrap a code and a text as an "other" failure, and the two readers at the end rely on
 * that form and assert it. Both timeout failures spell the duration through
 * `analyzer_duration_text`.
 */
#include "cli/analysis/analyzer_error.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <variant>

#include "util/fatal.hpp"

namespace zorbek::cli::analysis {
namespace {

struct Unit {
  std::uint64_t seconds;
  std::string_view name;
  bool plural;
};

// Calendar units of fixed length: a year of 365.25 days, a month of a
// twelfth of it.
constexpr std::array<Unit, 6> k_second_units{{
    {31'557'600, "year", true},
    {2'630'016, "month", true},
    {86'400, "day", true},
    {3'600, "h", false},
    {60, "m", false},
    {1, "s", false},
}};

// Zero counts are left out, and the space goes in only after an earlier item, so the text never
// starts with one. The "s" is added above one: "1day", but "2days".
void append_item(std::string& out, std::uint64_t count, std::string_view unit, bool plural) {
  if (count == 0) {
    return;
  }
  if (!out.empty()) {
    out += ' ';
  }
  out += fmt::format("{}{}{}", count, unit, plural && count > 1 ? "s" : "");
}

}  // namespace

std::string analyzer_duration_text(core::Duration d) {
  // Every item of a zero duration would be skipped, leaving an empty text.
  if (d.is_zero()) {
    return "0s";
  }
  std::string out;
  std::uint64_t secs = d.secs;
  // Relies on the table running from the largest unit to the smallest, each taking its share of
  // what is left: 90'061 seconds become "1day 1h 1m 1s".
  for (const Unit& unit : k_second_units) {
    append_item(out, secs / unit.seconds, unit.name, unit.plural);
    secs %= unit.seconds;
  }
  // The nanoseconds are split into groups of three digits: 1'500'000 gives "1ms 500us".
  append_item(out, d.nanos / 1'000'000, "ms", false);
  append_item(out, d.nanos / 1'000 % 1'000, "us", false);
  append_item(out, d.nanos % 1'000, "ns", false);
  return out;
}

core::EffectFailed analyzer_timeout_expired(core::Duration timeout) {
  return core::effect_failed_other_owned(
      core::EffectId{}, k_code_timeout,
      fmt::format("--analyzer-timeout expired after {}", analyzer_duration_text(timeout)));
}

// Has the same code as an expired timeout, so only the message tells the two apart.
core::EffectFailed analyzer_timeout_out_of_range(core::Duration timeout) {
  return core::effect_failed_other_owned(
      core::EffectId{}, k_code_timeout,
      fmt::format("--analyzer-timeout duration {} is outside the supported deadline range",
                  analyzer_duration_text(timeout)));
}

core::EffectFailed analyzer_cancelled(core::EffectId id) {
  return core::effect_failed_other(id, k_code_cancelled, k_cancelled_message);
}

core::EffectFailed discovery_failure(core::EffectId id, std::string_view path,
                                     const discovery::ExceptionHierarchyError& error) {
  using Kind = discovery::ExceptionHierarchyError::Kind;
  // `path` is used for the depth failure alone. Each case returns, so only a value outside the
  // listed kinds gets to the fatal call.
  switch (error.kind) {
    case Kind::Cancelled: return analyzer_cancelled(id);
    case Kind::DepthExceeded:
      return core::effect_failed_other_owned(
          id, k_code_depth, fmt::format("{}: {}", path, discovery::exception_hierarchy_error_text(error)));
    case Kind::HierarchyLimit:
    // Shares its code with the limit above; the difference is in the text.
    case Kind::HierarchySourceChanged:
      return core::effect_failed_other_owned(id, k_code_exception_hierarchy,
                                             discovery::exception_hierarchy_error_text(error));
  }
  util::fatal_internal("unknown discovery error kind");
}

core::EffectFailed source_read_failure(core::EffectId id, const SourceReadError& error) {
  // A missing file gets the fixed message, and `error.message` is dropped.
  if (error.kind == SourceReadError::Kind::not_found) {
    return core::effect_failed_other(id, k_code_source_read, k_file_not_found_message);
  }
  return core::effect_failed_other(id, k_code_source_read, error.message);
}

// `failed` must hold a `RunError::Other`. Keep it alive while the returned view is in use.
std::string_view analyzer_failure_code(const core::EffectFailed& failed) {
  const auto* other = std::get_if<core::RunError::Other>(&failed.failure.value);
  ZORBEK_ASSERT(other != nullptr);
  return other->code;
}

std::string_view analyzer_failure_message(const core::EffectFailed& failed) {
  const auto* other = std::get_if<core::RunError::Other>(&failed.failure.value);
  ZORBEK_ASSERT(other != nullptr);
  return other->message;
}

}  // namespace zorbek::cli::analysis
