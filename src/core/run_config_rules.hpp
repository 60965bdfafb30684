#pragma once
// The run-configuration rules: normalization of the command line's request
// into a `RunConfig`, the checks of a configuration read back from a saved
// plan, the limit checks, the automatic mutant timeout and the budget
// projection made before the mutants start. Pure functions; the first failing
// check ends the operation with a `RunConfigError`.
//
// Linux build: fingerprint environment names and import roots are compared
// exactly (environment names are case-sensitive here), and import roots that
// are written as Windows drive or network paths are refused by their text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_config.hpp"

namespace zorbek::core {

struct RunConfigError {
  enum class Kind : std::uint8_t {
    SelectionRootMismatch,
    FingerprintEnvInvalidName,
    FingerprintEnvNotNormalized,
    FingerprintEnvInvalidHash,
    InvalidImportRoot,
    ImportRootsNotNormalized,
    UnknownOperator,
    EmptyOperatorSelection,
    MissingTargetSelector,
    DiffBaseWithoutChanged,
    ChangedContextWithoutChanged,
    ChangedContextTooLarge,
    ChangedWithoutSource,
    SymbolWithoutSource,
    ResumeWithoutSession,
    MissingTestArgv,
    InvalidLimit,
    JobsAboveMaximum,
    JobsAboveMaxProcesses,
  };
  Kind kind = Kind::SelectionRootMismatch;
  // InvalidImportRoot: the path as given; UnknownOperator: the selector;
  // InvalidLimit: the limit's field name.
  std::string text;
  std::uint64_t value = 0;    // ChangedContextTooLarge value, jobs of the Jobs* variants
  std::uint64_t maximum = 0;  // ChangedContextTooLarge and JobsAboveMaximum maximum, max_processes
  bool operator==(const RunConfigError&) const = default;
};

std::string run_config_error_display(const RunConfigError& error);

inline constexpr std::uint32_t k_max_changed_context = 1073741823;
inline constexpr std::uint64_t k_max_jobs = 256;
inline constexpr std::uint64_t k_max_timeout_secs = 3'153'600'000;  // 100 years of 365 days

struct BudgetProjection {
  std::uint64_t selected = 0;
  std::uint64_t jobs = 0;
  std::uint64_t waves = 0;
  Duration planned_total_timeout;
  Duration baseline;
  Duration effective_mutant_timeout;
  Duration remaining;
  Duration projected_capacity;
  bool operator==(const BudgetProjection&) const = default;
};

[[nodiscard]] std::expected<RunConfig, RunConfigError> normalize_run_config(RunRequest request);

// The checks of a saved plan's configuration, in order.
[[nodiscard]] std::expected<void, RunConfigError> validate_plan_request(const PlanConfig& plan);

// Zero checks of every limit, then `check_run_limits`.
[[nodiscard]] std::expected<RunLimits, RunConfigError> normalize_run_limits(RunLimits limits);

// The bounds that also hold for saved plans (no zero checks of counts and sizes).
[[nodiscard]] std::expected<void, RunConfigError> check_run_limits(const RunLimits& limits);

// max(2 * baseline + 1 s, 5 s), saturating at the largest duration.
Duration auto_mutant_timeout(Duration baseline);

// `jobs` is at least 1 after normalization; 0 counts as 1.
BudgetProjection project_budget(std::uint64_t selected, std::uint64_t jobs, Duration planned_total_timeout,
                                Duration baseline, const MutantTimeout& mutant_timeout, Duration remaining);

// Normalizes each root ("\" and "/" separate; "." dropped; ".." pops), drops
// repeats and keeps the order of first occurrence.
[[nodiscard]] std::expected<std::vector<std::string>, RunConfigError> normalize_import_roots(
    const std::vector<std::string>& roots);

[[nodiscard]] std::expected<void, RunConfigError> check_import_roots(const std::vector<std::string>& stored);

// Checks each name against [A-Za-z_][A-Za-z0-9_]*, then sorts by bytes and
// removes repeats. Names keep their case: environments are case-sensitive here.
[[nodiscard]] std::expected<std::vector<std::string>, RunConfigError> normalize_fingerprint_env_names(
    const std::vector<std::string>& names);

enum class DigestRequired : std::uint8_t { no, yes };

[[nodiscard]] std::expected<void, RunConfigError> check_fingerprint_env(const std::vector<std::string>& stored,
                                                                        const std::optional<std::string>& digest,
                                                                        DigestRequired digest_required);

[[nodiscard]] std::expected<void, RunConfigError> check_selection_targets(std::string_view root,
                                                                          const Selection& selection);

// Component-wise path equality: repeated separators and interior "."
// components do not count, a leading "/" does.
bool paths_equal(std::string_view a, std::string_view b);

}  // namespace zorbek::core
