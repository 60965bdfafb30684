#pragma once
// Loading and re-validating a saved plan for `verify`. A plan is executed
// only once it has been shown to describe the project as it is now: the
// manifest is read and gated on its schema version, checked in itself, and
// then compared with the workspace (environment fingerprint, targets, source
// and fingerprint-input hashes, ranking, the inventory of the root), every
// requested candidate is checked against its file, and a fresh analysis of
// exactly those files must find each of them again unchanged.
//
// The work is split at the one asynchronous step, the analysis:
// `check_saved_plan` does everything before it (it blocks on the file system
// and on `git`: run it on the blocking pool), the caller analyses
// `CheckedSavedPlan::analysis_targets` under the planned configuration, and
// `confirm_rediscovery` compares the result and builds the preview. The
// steps run in a fixed order and the first failure is the one returned;
// nothing is written and no process but `git` is started.

#include <array>
#include <expected>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/plan/manifest.hpp"
#include "cli/plan/plan_error.hpp"
#include "cli/plan/preview.hpp"
#include "cli/plan/verification.hpp"
#include "cli/target/fingerprint_inputs.hpp"
#include "cli/target/git/git_context.hpp"
#include "cli/target/resolve.hpp"
#include "cli/target/resolve_targets.hpp"
#include "core/candidate.hpp"
#include "core/ranking.hpp"
#include "core/run_config.hpp"

namespace zorbek::cli::plan {

// The manifest file as read: first the path made absolute lexically, then
// its canonical form (links resolved); and the whole file's bytes.
struct SavedPlanFile {
  std::array<std::string, 2> plan_paths;
  std::string bytes;
};

// What the re-validation needs from outside the plan: `git` for changed-line
// targets, and the analyzer's list of exception-hierarchy inputs.
struct SavedPlanServices {
  target::git::GitContext git;
  target::HierarchyInputLister hierarchy_inputs;
  // Told of each ignore or Git configuration file the re-resolution went on
  // without; may be empty.
  target::SkippedInputSink on_skipped_input;
};

// Everything checked before the fresh analysis.
struct CheckedSavedPlan {
  PlanManifest manifest;
  VerificationRequest request;
  CandidateSelection selection;
  std::set<std::string> requested_ids;                   // ascending by bytes
  core::RunConfig run_config;                            // the plan's, with the invocation's output format
  std::vector<target::ResolvedTarget> analysis_targets;  // targets holding requested candidates, in target order
  std::set<std::string, core::PathComponentOrder> protected_fingerprint_paths;
  std::array<std::string, 2> plan_paths;
};

// A plan ready to run: the caller owns everything in it.
struct ValidatedSavedPlan {
  VerifyPreview preview;  // its root made absolute against the current directory
  CandidateSelection selection;
  std::array<std::string, 2> plan_paths;
  // No metrics path, no session, no resume; fingerprint inputs as resolved now.
  core::RunConfig run_config;
  // The fingerprint input files that lie inside the project's inventory.
  std::set<std::string, core::PathComponentOrder> protected_fingerprint_paths;
  // The selected candidates as the fresh analysis found them, in preview order.
  std::vector<core::MutationCandidate> candidates;
};

enum class RecordedFileKind : std::uint8_t { sources, fingerprint_inputs };

// Reads the manifest file given on the command line (relative to the current
// directory). A FIFO, device or directory is refused, never opened for a
// blocking read. plan.manifest.invalid "{path}: {error}" on any failure.
[[nodiscard]] std::expected<SavedPlanFile, PlanError> read_saved_plan_file(std::string_view plan_path);

// Two lists of {path, hash} compared as maps (a repeated path keeps its last
// record, paths compared as paths). The difference lists "removed",
// "modified" or "added", a blank and the path, in path order, at most ten,
// then "{n} additional paths omitted"; joined with "; ".
[[nodiscard]] std::expected<void, PlanError> compare_recorded_files(
    std::span<const core::FingerprintInputFile> recorded, std::span<const core::FingerprintInputFile> current,
    RecordedFileKind kind);

// The hash of the planned environment variables, recomputed from this
// process's environment, must equal the plan's (both absent for no names).
[[nodiscard]] std::expected<void, PlanError> verify_fingerprint_env_hash(const core::PlanConfig& config);

// Every step before the analysis, in order: read, parse, schema gate,
// record, manifest consistency, environment hash, selection, run
// configuration, targets, source records, fingerprint inputs, ranking,
// inventory, and the requested candidates in ascending ID order against
// their files (each file read once).
[[nodiscard]] std::expected<CheckedSavedPlan, PlanError> check_saved_plan(std::string_view plan_path,
                                                                          const VerificationRequest& request,
                                                                          core::OutputFormat output_format,
                                                                          const SavedPlanServices& services);

// The steps after the analysis: every requested candidate must be among
// `discovered` with an identical descriptor; then the preview. For explicit
// IDs the preview follows the order of discovery.
[[nodiscard]] std::expected<ValidatedSavedPlan, PlanError> confirm_rediscovery(CheckedSavedPlan checked,
                                                                               const core::CandidateLists& discovered);

}  // namespace zorbek::cli::plan
