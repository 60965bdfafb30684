#pragma once
// The checks `review` runs on what it reads before it trusts it: files read
// whole under a byte limit, a run report loaded for review and checked
// against the plan, each candidate judged against its current source file,
// the execution a report records for a candidate, and the text rules for
// what a person types (safe text, nonblank, size limits).
//
// The checks that can only refuse with a message return that message; the
// review command carries it as an invalid-input failure.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/candidate.hpp"
#include "core/report/report_input_error.hpp"
#include "core/run_report.hpp"
#include "core/status.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"

namespace zorbek::cli::review {

// Plans, reports and sources are read whole up to 64 MiB each.
inline constexpr std::uint64_t k_review_input_limit = 64ULL * 1024 * 1024;

// Why a bounded read gave no bytes: the system's error, or a refusal of the
// file's kind or size with its message.
struct BoundedInputError {
  std::variant<platform::IoError, std::string> cause;
  [[nodiscard]] bool is_io() const { return std::holds_alternative<platform::IoError>(cause); }
  // The system error's text, or the refusal message.
  [[nodiscard]] std::string text() const;
  bool operator==(const BoundedInputError&) const = default;
};

// Reads the file at `path` (links followed) whole. Anything but a regular
// file is refused without a blocking open ("input exceeds size limit or is
// not a file: {path}"), as is a file larger than `limit`; a file that grows
// past `limit` while it is read is refused with "input exceeds size limit".
// At most `limit` + 1 bytes are ever read.
[[nodiscard]] std::expected<std::string, BoundedInputError> read_bounded_input(platform::Sys& sys,
                                                                               const std::string& path,
                                                                               std::uint64_t limit);

// The final path the system resolves `path` to (links and dot components
// resolved); the path must exist.
[[nodiscard]] platform::IoResult<std::string> canonical_path(const std::string& path);

// Two paths compared component by component ('/' separators; repeated
// separators and "." components do not matter, letter case does).
[[nodiscard]] bool same_path(std::string_view a, std::string_view b);
// Descriptor equality with the path compared as a path, every other field
// exactly.
[[nodiscard]] bool same_descriptor(const core::CandidateDescriptor& a, const core::CandidateDescriptor& b);

// ---- Text rules ---------------------------------------------------------------

// No control character but tab and line feed: U+0000-U+0008, U+000B-U+001F,
// U+007F and U+0080-U+009F are refused (so is text that is not UTF-8).
[[nodiscard]] bool is_safe_text(std::string_view text);
// Something is left once leading and trailing Unicode white space is gone.
[[nodiscard]] bool is_nonblank(std::string_view text);
// Exactly 64 characters of 0-9 and a-f.
[[nodiscard]] bool is_lowercase_hex_digest(std::string_view text);

// ---- The report -------------------------------------------------------------------

// A complete run report with a passing baseline, as review uses it.
struct ReviewReport {
  std::string root;  // the configured project root, canonical and UTF-8
  std::string run_id;
  std::vector<core::report::MutantFinished> mutants;  // report order
};

// Reads `bytes` (the file at `path`) as one run report document of schema
// 4, resolves its configured root and validates it; only a usable report is
// accepted ("review requires a complete report with a passing baseline").
[[nodiscard]] std::expected<ReviewReport, core::report::ReportInputError> load_review_report(const std::string& path,
                                                                                             std::string_view bytes);

// The plan's candidates by ID (views into the plan, which outlives the map).
using CandidateIndex = std::unordered_map<std::string_view, const core::MutationCandidate*>;
// A report's mutant records by candidate ID.
using ReportIndex = std::unordered_map<std::string_view, const core::report::MutantFinished*>;

// The report must belong to the plan's project ("report belongs to another
// project"), every record's ID must be its descriptor's ("report candidate
// identity conflict"), and a record of a plan candidate must describe the
// same mutation ("report candidate descriptor differs from plan").
[[nodiscard]] std::expected<void, std::string> check_review_report(const ReviewReport& report,
                                                                   std::string_view plan_root,
                                                                   const CandidateIndex& plan_candidates);

[[nodiscard]] ReportIndex index_report(const ReviewReport& report);

// ---- Sources ----------------------------------------------------------------------

// How a candidate stands against its current source file.
enum class SourceStanding : std::uint8_t { current, stale, source_unavailable };
// The standing, or the message of a candidate that cannot be judged.
using SourceResult = std::expected<SourceStanding, std::string>;

// Judges candidates that share one path text against the file under `root`
// (read once). A path that is not root-relative, or whose file resolves
// outside the root, is an error for all of them; a file that is missing,
// unreadable, not regular or too large makes them all source_unavailable.
// One result per candidate, in the given order.
[[nodiscard]] std::vector<SourceResult> evaluate_candidate_sources(
    platform::Sys& sys, std::string_view root, std::span<const core::MutationCandidate* const> group);

// One candidate against a prepared source: stale when the file hash
// differs, the candidate error when it no longer applies, "candidate
// identity conflict" when its ID is not its descriptor's, else current.
[[nodiscard]] SourceResult evaluate_candidate_source(const core::PreparedSource& source,
                                                     const core::MutationCandidate& candidate);

// ---- Execution ----------------------------------------------------------------

// What the report says about a candidate.
struct ReviewExecution {
  enum class State : std::uint8_t { not_loaded, not_in_report, result };
  State state = State::not_loaded;
  core::MutationStatus status = core::MutationStatus::Killed;  // meaningful for result
  bool operator==(const ReviewExecution&) const = default;
};

// Without a report not_loaded; without a record of the candidate's ID
// not_in_report; a record describing another mutation is refused ("report
// candidate descriptor differs from stored candidate"); else its status.
[[nodiscard]] std::expected<ReviewExecution, std::string> review_execution_of(const core::MutationCandidate& candidate,
                                                                              const ReportIndex* report);

}  // namespace zorbek::cli::review
