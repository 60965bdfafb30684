#pragma once
// What the plan pipeline reads before it assembles a plan, read the way
// `zorbek plan` reads it: the arguments parsed and normalised, the targets
// resolved, the sources hashed and every source analysed. Each step is
// expected to succeed.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "cli/analysis/hierarchy_inputs.hpp"
#include "cli/analysis/source_pass.hpp"
#include "cli/args/cli_command.hpp"
#include "cli/plan/consistency.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/target/git/runner.hpp"
#include "cli/target/resolve_targets.hpp"

namespace zorbek::testing {

struct PlanInputs {
  core::RunConfig config;
  std::vector<cli::target::ResolvedTarget> targets;
  std::vector<core::FingerprintInputFile> sources;
  cli::analysis::SourceAnalysis analysed;
};

// `argv` is a whole `zorbek plan ...` command line.
inline PlanInputs plan_inputs(const std::vector<std::string>& argv, const cli::target::git::GitContext& git) {
  auto command = cli::args::parse_root_cli(argv);
  auto* request = std::get_if<cli::args::CliCommand::Plan>(&command.command);
  EXPECT_NE(request, nullptr);
  auto config = cli::args::normalize_run_args(std::move(request->request));
  EXPECT_TRUE(config.has_value());
  auto prepared = cli::plan::fill_fingerprint_env(std::move(*config), cli::analysis::exception_hierarchy_input_paths);
  EXPECT_TRUE(prepared.has_value()) << prepared.error();
  auto targets = cli::target::resolve_targets(git, prepared->selection);
  EXPECT_TRUE(targets.has_value());
  auto sources = cli::plan::read_plan_sources(prepared->root, *targets);
  EXPECT_TRUE(sources.has_value());
  cli::analysis::AnalysisJob job{prepared->root,    *targets, prepared->operators, prepared->limits.max_candidates,
                                 prepared->profile, {}};
  auto analysed = cli::analysis::analyze_all_sources(job, discovery::AnalysisCancellation::never());
  EXPECT_TRUE(analysed.has_value());
  return PlanInputs{std::move(*prepared), std::move(*targets), std::move(*sources), std::move(*analysed)};
}

}  // namespace zorbek::testing
