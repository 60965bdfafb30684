#pragma once
// Discovery of one file: the decoded source in, its ordered, bounded list of
// mutation candidates out, with its diagnostics and a truncation flag.
//
// The analysis driver calls `discover_file_candidates` once per source file
// on a blocking worker thread. One call owns everything it builds and
// releases it before returning; it reads the cancellation flag (shared with
// the driver's other threads) and never writes it. A cancelled call returns
// Cancelled, never a partial result. A syntax error is a result, not a
// failure: the file's analysis is `invalid_syntax_analysis`.

#include <expected>
#include <string_view>
#include <vector>

#include "discovery/analysis_error.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/candidate_heap.hpp"
#include "discovery/file_analysis.hpp"
#include "discovery/hierarchy_summary.hpp"

namespace zorbek::discovery {

// `source` is the file's decoded UTF-8 text, shorter than 4 GiB.
// `prepared_hierarchy` is the project-wide exception hierarchy when one was
// prepared (borrowed): a file it indexed with another text fails with
// HierarchySourceChanged before anything else is done. Without one, a
// one-file hierarchy is built when exception_hierarchy is enabled.
[[nodiscard]] std::expected<FileAnalysis, ExceptionHierarchyError> discover_file_candidates(
    const FileAnalysisRequest& request, std::string_view source, const AnalysisCancellation& cancel,
    const ExceptionHierarchySummary* prepared_hierarchy = nullptr);

// The sorted lists of a file's passes (token, syntax tree, flow) merged
// into final order: a tie in placement goes to the earlier list, each list
// keeps its own order, and a candidate whose key (span start, replacement,
// operator) an earlier one has is dropped, whatever its span length. The
// lists' candidates are moved out.
[[nodiscard]] std::vector<DiscoveredCandidate> merge_pass_lists(std::vector<CandidateHeap::Sorted>& lists);

// No candidates, one invalid_syntax diagnostic without message or position.
[[nodiscard]] FileAnalysis invalid_syntax_analysis(std::string_view path);

}  // namespace zorbek::discovery
