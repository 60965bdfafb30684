#pragma once
// The `plan` command: the request normalized like `run`'s, the plan
// pipeline, and the manifest on standard output as one line of compact JSON.
//
// The pipeline announces "preparing plan", "resolving targets", "reading
// sources", "analyzing sources" and "ranking candidates", in this order. Its
// blocking steps (fingerprints, target resolution, source hashing) run on
// the blocking pool; the analysis runs there under --analyzer-timeout.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "cli/entry/runtime.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/plan/plan_error.hpp"
#include "cli/target/git/git_context.hpp"
#include "cli/target/resolve_targets.hpp"
#include "core/run_config.hpp"

namespace zorbek::cli::commands {

// The pipeline from a normalized configuration to a validated manifest and
// its exit code (4 when truncated, else 0). Runs inside the debug span
// "plan" (target "zorbek_cli::plan"); nothing partial survives a failure.
// Discovery tells `on_skipped_input` of each ignore or Git configuration
// file it went on without.
[[nodiscard]] boost::asio::awaitable<std::expected<plan::BuiltPlan, plan::PlanError>> build_plan(
    core::RunConfig config, entry::RuntimeHandle runtime, target::git::GitContext git,
    target::SkippedInputSink on_skipped_input = {});

// The whole command: 0 or 4 with the manifest written; 2 with the failure's
// text and a line feed on standard error (a refused option, a pipeline
// failure, or a manifest that could not be written whole).
[[nodiscard]] boost::asio::awaitable<int> plan_command(core::RunRequest request);

}  // namespace zorbek::cli::commands
