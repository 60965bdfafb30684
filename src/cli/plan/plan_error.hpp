#pragma once
// The failure of building, reading, re-validating and selecting from a plan:
// a dotted code and an English detail, displayed as "{code}: {detail}".
// Planning checks return plain message texts; their callers wrap them here.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/error.hpp"
#include "platform/job/job.hpp"

namespace zorbek::cli::plan {

struct PlanError {
  enum class Kind : std::uint8_t {
    Resource,  // a resource-backend failure passed on; detail: its text, shown alone
    ManifestInvalid,
    FingerprintInput,
    TargetResolve,
    SourceRead,
    Discovery,
    InvalidSyntax,
    SourceChanged,
    FingerprintInputChanged,
    FingerprintEnvChanged,  // no detail: a fixed text
    Workspace,
    CandidateInvalid,
    RootMismatch,  // a saved plan's relative root names another directory than the one it was made in
  };
  Kind kind = Kind::ManifestInvalid;
  std::string detail;

  [[nodiscard]] std::string_view code() const;
  [[nodiscard]] std::string display() const;
  bool operator==(const PlanError&) const = default;
};

PlanError plan_error(PlanError::Kind kind, std::string detail);
// Displays exactly as the backend error, with no plan code of its own.
PlanError plan_error_resource(const platform::ResourceError& error);
inline PlanError manifest_invalid(std::string detail) {
  return plan_error(PlanError::Kind::ManifestInvalid, std::move(detail));
}
inline PlanError candidate_invalid(std::string detail) {
  return plan_error(PlanError::Kind::CandidateInvalid, std::move(detail));
}

// A JSON reading error as plan.manifest.invalid ("{msg}[ at line l column c]").
PlanError plan_error_from_json(const json::ReadError& error);
// An I/O error's display text alone as plan.manifest.invalid.
PlanError plan_error_manifest_io(std::string_view io_error_display);
// "{path}:{line} ({operator}): {error}" as plan.candidate.invalid.
PlanError plan_error_candidate_invalid(std::string_view path, std::uint32_t line, std::string_view operator_name,
                                       std::string_view spool_error_display);

// An analysis failure: its display text, and its dotted code when it has one.
struct AnalysisFailure {
  std::optional<std::string> code;
  std::string message;
};
enum class SavedPlan : std::uint8_t { no, yes };
// Analyzer timeouts are always plan.discovery ("analyzer.timeout: ..."); other
// failures are plan.discovery for a new plan, plan.candidate.invalid for a
// saved one being re-checked.
PlanError plan_error_from_analysis(const AnalysisFailure& failure, SavedPlan saved);

}  // namespace zorbek::cli::plan
