#pragma once
// What validating a run report yields: a `ValidatedReport`, usable for
// comparison or unusable for one `UnusableReason`. An unusable report is not
// a failure; the caller decides what it means.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/run_report.hpp"

namespace zorbek::core::report {

// Why a valid report cannot take part in a comparison. One table gives both
// of its texts: the JSON name and the words shown to a person.
enum class UnusableReason : std::uint8_t { missing_baseline, baseline_failed, incomplete };

// "missing_baseline", "baseline_failed", "incomplete".
[[nodiscard]] std::string_view unusable_reason_name(UnusableReason reason);
// "missing baseline", "baseline failed", "incomplete run".
[[nodiscard]] std::string_view unusable_reason_text(UnusableReason reason);

// A report that passed validation. Usable: `reason` is none and `mutants`
// holds its mutant_finished records in report order. Unusable: `reason` says
// why and `mutants` is empty. `source` is a copy of the input path.
struct ValidatedReport {
  std::string source;
  std::optional<UnusableReason> reason;
  std::vector<core::report::MutantFinished> mutants;

  [[nodiscard]] bool usable() const { return !reason.has_value(); }
};

}  // namespace zorbek::core::report
