#pragma once
// The identified status changes of the final compared pair, gathered while
// that pair is compared. A change is identified when both sides carry the
// same candidate ID and that ID occurs once in each report; of those, the
// `limit` smallest IDs (byte order, a proper prefix first) are kept whatever
// order the changes arrive in, and the rest are only counted.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/run_report.hpp"
#include "core/status.hpp"

namespace zorbek::core::report {

// Killed or survived: the two statuses a comparison scores; any other one
// counts as inconclusive.
[[nodiscard]] bool conclusive(core::MutationStatus status);

// One identified change: the current candidate's place and operator, the
// previous candidate's place, and the two conclusive statuses.
struct ProgressTransition {
  std::string id;
  std::string path;
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  std::string previous_path;
  std::uint32_t previous_line = 0;
  std::uint32_t previous_column = 0;
  std::string operator_name;
  core::MutationStatus previous_status = core::MutationStatus::Killed;
  core::MutationStatus current_status = core::MutationStatus::Killed;

  // "improvement" when the current status is killed, "regression" when survived.
  [[nodiscard]] std::string_view classification() const;
  bool operator==(const ProgressTransition&) const = default;
};

// What the builder hands back for the pair.
struct PairDetails {
  std::vector<ProgressTransition> transitions;  // ascending ID
  std::uint64_t available = 0;                  // identified changes, kept or not
  std::uint64_t omitted = 0;                    // available minus kept
  std::uint64_t unidentified = 0;
  bool operator==(const PairDetails&) const = default;
};

class DetailsBuilder {
 public:
  // Notes the candidate IDs that occur more than once in either report. The
  // records must outlive the builder.
  DetailsBuilder(std::uint64_t limit, const std::vector<core::report::MutantFinished>& previous,
                 const std::vector<core::report::MutantFinished>& current);

  // One common mutant whose conclusive status changed (killed to survived or
  // survived to killed); any other status is an internal invariant violation.
  void note_change(const core::report::MutantFinished& previous, const core::report::MutantFinished& current);

  [[nodiscard]] PairDetails finish() &&;

 private:
  std::uint64_t limit_;
  std::unordered_set<std::string_view> duplicate_ids_;
  std::uint64_t available_ = 0;
  std::uint64_t unidentified_ = 0;
  std::map<std::string_view, ProgressTransition> retained_;
};

}  // namespace zorbek::core::report
