#pragma once
// The analysis passes: target files in, numbered and validated candidates
// out. The whole-source pass (`analyze_all_sources`, plan time) reads every
// target file under the project root, decodes it, runs discovery on it with
// the remaining candidate budget, numbers the candidates by one sequence
// across all files, maps their spans back to the bytes on disk and keeps
// everything in memory. The per-file pass (`analyze_sources_to_spool`, run
// time) does the same for one file whose bytes it is given, continues the
// sequence of the run's spool and appends to it.
//
// Both run on one blocking-pool thread, own their job, and read the
// cancellation flag between units of work (start, each file, each read,
// each candidate); a cancelled pass fails with analyzer.cancelled and keeps
// nothing. The first failure ends a pass and carries no partial result.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/analysis/spool.hpp"
#include "cli/plan/manifest.hpp"
#include "cli/target/resolve.hpp"
#include "core/candidate.hpp"
#include "core/operators.hpp"
#include "core/run_config.hpp"
#include "core/run_error.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/discovered_candidate.hpp"
#include "discovery/file_analysis.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::analysis {

using TargetFile = target::ResolvedTarget;

// What the plan-time pass analyses; copies of the configuration's parts.
struct AnalysisJob {
  std::string root;
  std::vector<TargetFile> files;
  core::OperatorSet operators;
  std::uint64_t max_candidates = 0;
  core::MutationProfile profile = core::MutationProfile::full;
  // Runs a task on another thread (the blocking pool); empty: every file on
  // the pass's own thread. The result is the same either way.
  std::function<void(std::function<void()>)> run_elsewhere;
  // With exception_hierarchy enabled: the project-wide hierarchy prepared
  // before the first file and used for every file.
  std::optional<ExceptionHierarchyRequest> hierarchy_request;
  // Bytes of candidate text each file may cost.
  std::uint64_t candidate_text_budget = discovery::k_candidate_text_budget;
};

// The result of the plan-time pass.
struct SourceAnalysis {
  core::CandidateLists candidates;                         // sequence order, 1, 2, 3, ..., file by file
  std::vector<discovery::AnalyzerDiagnostic> diagnostics;  // file order
  bool truncated = false;                                  // the pass stopped after a file that reported truncation
  bool operator==(const SourceAnalysis&) const = default;
};

// One source prepared for numbering its candidates. Owns the bytes the
// prepared source borrows; not movable, as the borrow points into it.
class AnalysisSource {
 public:
  AnalysisSource(const AnalysisSource&) = delete;
  AnalysisSource& operator=(const AnalysisSource&) = delete;

  [[nodiscard]] const core::PreparedSource& prepared() const { return *prepared_; }
  [[nodiscard]] std::string_view text() const { return prepared_->decoding->text; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  friend std::expected<std::unique_ptr<AnalysisSource>, core::EffectFailed> decode_analysis_source(
      std::string bytes, std::string_view path, core::EffectId id);
  AnalysisSource() = default;
  std::string bytes_;
  std::string path_;
  std::optional<core::PreparedSource> prepared_;
};

// Prepares the bytes: analyzer.source.encoding "{path}: {error}" when they
// cannot be prepared or decoded.
[[nodiscard]] std::expected<std::unique_ptr<AnalysisSource>, core::EffectFailed> decode_analysis_source(
    std::string bytes, std::string_view path, core::EffectId id);

// The original offset of a decoded offset `p`, given the ascending original
// offsets of the bytes decoding widened to two; nullopt when `p` lies past
// the end or inside a character.
[[nodiscard]] std::optional<std::uint64_t> original_offset(const core::DecodedSource& decoded, std::uint64_t p);

// The numbered candidate, its span in bytes on disk, checked against the
// source; analyzer.candidate on any fault.
[[nodiscard]] std::expected<core::MutationCandidate, core::EffectFailed> finalize_candidate(
    const AnalysisSource& source, const discovery::DiscoveredCandidate& candidate, std::uint64_t sequence,
    core::EffectId id);

// The discovery request of one target file with `budget` candidates.
[[nodiscard]] discovery::FileAnalysisRequest file_analysis_request(const TargetFile& file,
                                                                   const core::OperatorSet& operators,
                                                                   std::uint64_t budget, bool drop_in_excluded_spans);

// Reads a target file below an open root: bytes, or analyzer.source.read.
[[nodiscard]] std::expected<std::string, core::EffectFailed> read_target_file(int root_fd, std::string_view path,
                                                                              core::EffectId id);

// The plan-time pass (EffectId 0 on every failure).
[[nodiscard]] std::expected<SourceAnalysis, core::EffectFailed> analyze_all_sources(
    const AnalysisJob& job, const discovery::AnalysisCancellation& cancel);

// The run-time per-file job and its result.
struct SpoolFileJob {
  TargetFile file;
  core::EffectId effect_id;
  bool last = false;
  std::string bytes;
  CandidateSpoolWriter writer;
  core::OperatorSet operators;
  std::uint64_t max_candidates = 0;  // the run's limit less the records already spooled
  bool drop_in_excluded_spans = false;
  // The project-wide hierarchy's request; its cache makes the first file
  // prepare the hierarchy and the later ones reuse it.
  std::optional<ExceptionHierarchyRequest> hierarchy_request;
};

struct SpoolFileResult {
  std::vector<plan::PlanDiagnostic> diagnostics;
  std::optional<CandidateSpool> finished;  // when this file finished the spool
  core::EffectId effect_id;
  bool truncated = false;
  std::optional<CandidateSpoolWriter> writer;  // when the spool stays open
};

// The per-file pass; every failure carries the job's EffectId. An open
// writer is dropped with a failure, which deletes the spool file.
[[nodiscard]] std::expected<SpoolFileResult, core::EffectFailed> analyze_sources_to_spool(
    SpoolFileJob job, const discovery::AnalysisCancellation& cancel);

}  // namespace zorbek::cli::analysis
