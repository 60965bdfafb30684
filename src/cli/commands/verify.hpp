#pragma once
// The `verify` command: a saved plan loaded and re-validated against the
// project as it is now, the candidates chosen from it, and then either the
// preview (`--dry-run`) on standard output or a run of exactly those
// candidates with the plan's own settings. Only the output format and the
// metrics path come from the command line.
//
// Before anything runs, one line on standard error names the project root
// and the test command the plan will start (escaped), and the preview shows
// both: a plan file never starts a command its user has not been shown.

#include <array>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cli/args/cli_command.hpp"
#include "cli/entry/runtime.hpp"
#include "cli/plan/plan_error.hpp"
#include "cli/plan/saved_plan.hpp"
#include "cli/plan/verification.hpp"
#include "core/candidate.hpp"
#include "core/run_config.hpp"

namespace zorbek::cli::commands {

// What a verify run executes, handed to the run path.
struct SelectedRun {
  // The plan's configuration with the invocation's output format and
  // metrics path; never a session, never resume.
  core::RunConfig config;
  // Explicit IDs as an ordered set (run in the order the run's analysis
  // finds them), top and sample as a list (run in that order).
  plan::SelectedIds ids;
  // The selection record the run's report echoes.
  core::VerificationSelection selection;
  // The selected candidates as validation found them again, in preview order.
  std::vector<core::MutationCandidate> candidates;
  // Files the run must never write over: the fingerprint inputs inside the
  // project, and the plan file itself (absolute and canonical paths).
  std::set<std::string, core::PathComponentOrder> protected_fingerprint_paths;
  std::array<std::string, 2> plan_paths;
};

// The seam to the run path: executes the run and yields its exit code, or
// the text of a failure before the run could start (printed with a line
// feed, exit code 2). Connected by the command body to the run entry; an
// empty executor reports that running is not available in this build.
using SelectedRunExecutor =
    std::function<boost::asio::awaitable<std::expected<int, std::string>>(SelectedRun run, entry::RuntimeHandle)>;

// The `--candidate` / `--top` / `--sample` choice as planning reads it.
[[nodiscard]] plan::VerificationRequest verification_request(const args::VerifySelection& selection);

// The one line printed before a verify run: "verify: running the plan's
// test command in {root}: {command}", root and command escaped; `root` is
// the absolute form the preview shows.
[[nodiscard]] std::string verify_run_notice(std::string_view root, const core::RunConfig& config);

// Loading and validation under the stage "validating saved plan" (and the
// analysis's "analyzing sources"), inside the debug span "verify_plan"
// (target "zorbek_cli::plan"). The file-system work and the analysis run
// on the blocking pool, one step after another.
[[nodiscard]] boost::asio::awaitable<std::expected<plan::ValidatedSavedPlan, plan::PlanError>> load_saved_plan(
    std::string plan_path, plan::VerificationRequest request, core::OutputFormat output_format,
    entry::RuntimeHandle runtime, plan::SavedPlanServices services);

// The whole command: 0 after a preview; the run's exit code; 2 with the
// failure's text and a line feed on standard error.
[[nodiscard]] boost::asio::awaitable<int> verify_command(args::VerifyArgs args, SelectedRunExecutor execute);

}  // namespace zorbek::cli::commands
