#pragma once
// The one document `review list`, `show` and `record` write: compact JSON
// with a final line feed, or text lines for a person. Text output escapes
// control, format and separator characters in every quoted value, so that
// nothing read from a plan, a report or the store can drive the terminal.
// The document is written while it is walked; no copy of the whole output
// is built.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/review/input.hpp"
#include "cli/review/records.hpp"
#include "core/candidate.hpp"
#include "json/writer.hpp"

namespace zorbek::cli::review {

// One candidate of the document. The candidate, the review and the history
// point into the plan and the loaded store, which outlive the document.
struct ReviewEntry {
  const core::MutationCandidate* candidate = nullptr;
  ReviewExecution execution;
  const ReviewEvent* review = nullptr;  // the latest event; only when current
  ReviewStatus applicability = ReviewStatus::Current;
  std::span<const ReviewEvent> history;  // increasing revisions; empty when not stored
};

struct OperatorTotals {
  std::string operator_name;
  std::uint64_t total = 0;
  std::uint64_t reviewed = 0;
  std::uint64_t unreviewed = 0;
  std::uint64_t stale = 0;
  std::uint64_t source_unavailable = 0;
  std::map<ReviewAssessment, std::uint64_t> assessments;  // only those that occur
  bool operator==(const OperatorTotals&) const = default;
};

struct ReviewDocument {
  std::string_view command;  // "list", "show" or "record"
  std::string_view project;
  std::vector<ReviewEntry> candidates;        // plan order
  std::vector<ReviewEntry> stale_candidates;  // increasing candidate ID
  std::vector<OperatorTotals> operators;      // increasing operator name bytes
};

inline constexpr std::uint32_t k_review_document_schema = 1;

// Totals per operator over `entries`, ordered by the operator's bytes. Each
// entry counts once in total and once in exactly one of reviewed,
// unreviewed, stale and source_unavailable.
[[nodiscard]] std::vector<OperatorTotals> operator_totals_of(std::span<const ReviewEntry> entries);

// Writes the document to `out`. JSON: a failure inside the document
// (the stream's included, or a text that is not UTF-8) is `Json`, a failure
// of the final line feed `Io`. Text: a failing stream is `Io`. Part of the
// document may have been written when a failure is returned.
[[nodiscard]] ReviewResult<void> write_review_document(const ReviewDocument& document, bool json, json::Sink& out);

}  // namespace zorbek::cli::review
