/*
 * Turns planning failures into one error value and its display text. The builders choose a kind
 * and compose the detail; `display` adds the code only when the text is asked for.
 */
#include "cli/plan/plan_error.hpp"

#include <array>

#include <fmt/format.h>

namespace zorbek::cli::plan {
namespace {

// Indexed by the value of `PlanError::Kind`, so the order must match the enumerators: `Workspace`
// is 10 and gives "plan.workspace". A new kind needs its entry at the same position.
constexpr std::array<std::string_view, 13> k_codes = {
    "",
    "plan.manifest.invalid",
    "plan.fingerprint_input",
    "plan.target.resolve",
    "plan.source.read",
    "plan.discovery",
    "plan.invalid_syntax",
    "plan.source.changed",
    "plan.fingerprint_input.changed",
    "plan.fingerprint_env.changed",
    "plan.workspace",
    "plan.candidate.invalid",
    "plan.root.mismatch",
};

constexpr std::string_view k_env_changed_text = "selected inherited environment differs; regenerate the plan";

}  // namespace

std::string_view PlanError::code() const { return k_codes[static_cast<std::size_t>(kind)]; }

std::string PlanError::display() const {
  // This kind has an empty code, so the general form would start with a stray ": ".
  if (kind == Kind::Resource) {
    return detail;
  }
  // Any detail stored with this kind is ignored.
  if (kind == Kind::FingerprintEnvChanged) {
    return fmt::format("{}: {}", code(), k_env_changed_text);
  }
  return fmt::format("{}: {}", code(), detail);
}

PlanError plan_error(PlanError::Kind kind, std::string detail) { return PlanError{kind, std::move(detail)}; }

PlanError plan_error_resource(const platform::ResourceError& error) {
  return plan_error(PlanError::Kind::Resource, platform::resource_error_text(error));
}

PlanError plan_error_from_json(const json::ReadError& error) { return manifest_invalid(error.render()); }

PlanError plan_error_manifest_io(std::string_view io_error_display) {
  return manifest_invalid(std::string(io_error_display));
}

PlanError plan_error_candidate_invalid(std::string_view path, std::uint32_t line, std::string_view operator_name,
                                       std::string_view spool_error_display) {
  return candidate_invalid(fmt::format("{}:{} ({}): {}", path, line, operator_name, spool_error_display));
}

PlanError plan_error_from_analysis(const AnalysisFailure& failure, SavedPlan saved) {
  // Tested before `saved` is looked at, so a timeout while a saved plan is re-checked is not
  // reported as an invalid candidate. A failure without a code goes to the choice below.
  if (failure.code && *failure.code == "analyzer.timeout") {
    return plan_error(PlanError::Kind::Discovery, "analyzer.timeout: " + failure.message);
  }
  return plan_error(saved == SavedPlan::yes ? PlanError::Kind::CandidateInvalid : PlanError::Kind::Discovery,
                    failure.message);
}

}  // namespace zorbek::cli::plan
