/*
 * Creates a Python project on disk, plans it in process and turns chosen outcomes into a report
 * that matches the plan. The constructor writes the sources and stores the resulting manifest,
 * from which the accessors, the saved plan and the reports then take their candidates. Rebuilding
 * goes through the same steps on the current files and leaves the stored manifest as it was, so a
 * test can edit a source and hold both plans.
 */
#include "review_fixture.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "../progress/report_fixture.hpp"
#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/analysis/source_pass.hpp"
#include "cli/args/cli_command.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"
#include "core/run_config.hpp"

namespace zorbek::cli::review::testing {
namespace {

// Runs the steps in sequence, each using the results of earlier ones. Failures are recorded with
// EXPECT because the ASSERT macros cannot be used in a function that returns a value.
plan::PlanManifest build_plan(const std::string& root) {
  std::vector<std::string> argv{"zorbek", "plan", "--root", root, "--source", "pkg", "--", "python3", "-m", "unittest"};
  auto command = args::parse_root_cli(argv);
  auto* p = std::get_if<args::CliCommand::Plan>(&command.command);
  EXPECT_NE(p, nullptr);
  auto config = args::normalize_run_args(std::move(p->request));
  EXPECT_TRUE(config.has_value());
  auto prepared = plan::fill_fingerprint_env(std::move(*config), analysis::exception_hierarchy_input_paths);
  EXPECT_TRUE(prepared.has_value());
  const target::git::GitContext git{std::make_shared<target::git::SystemGitLauncher>()};
  auto targets = target::resolve_targets(git, prepared->selection);
  EXPECT_TRUE(targets.has_value());
  auto sources = plan::read_plan_sources(prepared->root, *targets);
  EXPECT_TRUE(sources.has_value());
  analysis::AnalysisJob job{prepared->root,    *targets, prepared->operators, prepared->limits.max_candidates,
                            prepared->profile, {}};
  auto analysed = analysis::analyze_all_sources(job, discovery::AnalysisCancellation::never());
  EXPECT_TRUE(analysed.has_value());
  // Takes over the configuration and the analysis results by move, so it must come after their
  // last use.
  auto built = plan::assemble_plan(std::move(*prepared), *targets, std::move(analysed->candidates),
                                   std::move(analysed->diagnostics), analysed->truncated, std::move(*sources));
  EXPECT_TRUE(built.has_value());
  // The manifest is a member of the local result, so it would be copied without the explicit move.
  return std::move(built->manifest);
}

}  // namespace

// The files must exist before the plan is built, because the pipeline reads them from disk. At
// least three candidates are required, so indexes 0 to 2 can be used in tests.
ReviewProject::ReviewProject() {
  dir_.write("pkg/a.py", k_module_a);
  dir_.write("pkg/b.py", k_module_b);
  manifest_ = build_plan(root());
  EXPECT_GE(manifest_.candidates.size(), 3U);
}

// The reference points into the stored manifest and is valid as long as the project. When nothing
// matches, the test is marked as failed and the first candidate stands in, since a reference must
// be returned.
const core::MutationCandidate& ReviewProject::candidate_in(std::string_view relative) const {
  for (const auto& ranked : manifest_.candidates) {
    if (ranked.candidate.path == relative) {
      return ranked.candidate;
    }
  }
  ADD_FAILURE() << "no candidate in " << relative;
  return manifest_.candidates.front().candidate;
}

plan::PlanManifest ReviewProject::rebuild_plan() const { return build_plan(root()); }

std::string ReviewProject::save_plan(const plan::PlanManifest& manifest, std::string_view name) const {
  StringSink sink;
  EXPECT_TRUE(plan::write_plan_manifest_line(sink, manifest).has_value());
  return dir_.write(std::string("out/") + std::string(name), sink.text).string();
}

// The events are generated first and then get the data of the real plan: its configuration in the
// start event and its candidates in the finish events.
std::string ReviewProject::report(const std::vector<Outcome>& outcomes, bool complete) const {
  progress::testing::RunShape shape;
  shape.complete = complete;
  for (const Outcome& outcome : outcomes) {
    shape.mutants.push_back({outcome.candidate->id, outcome.status, "", 1});
  }
  std::vector<core::OutputEvent> events = progress::testing::run_events(shape);
  std::size_t next = 0;
  for (auto& event : events) {
    if (auto* started = std::get_if<core::report::RunStarted>(&event)) {
      started->normalized_config = core::run_config_from_plan_config(manifest_.normalized_config,
                                                                     core::OutputConfig{core::OutputFormat::json, {}});
    } else if (auto* finished = std::get_if<core::report::MutantFinished>(&event)) {
      // The generated sequence number is kept, so the numbering within the run stays as generated
      // even if the outcomes are a subset or in another order. Finish events are matched to
      // outcomes by position, and `at` throws if there are more events than outcomes.
      const std::uint64_t sequence = finished->candidate.sequence;
      finished->candidate = *outcomes.at(next++).candidate;
      finished->candidate.sequence = sequence;
    }
  }
  return progress::testing::as_document(events);
}

}  // namespace zorbek::cli::review::testing
