#pragma once
// Target resolution from a Selection to the ordered list of resolved targets,
// under the stage "resolving targets": source checks, the workspace-policy
// refusal of explicit paths, discovery and the explicit resolution; with
// `changed`, the restriction to the lines Git reports as changed. The run's
// entry wraps it for the run machine's target-resolution effect.
//
// Resolution blocks (it walks the tree, reads files and waits for `git`): a
// command body runs the whole of it as one job on the blocking pool, never on
// a runtime thread. An exception out of it is not a target error; it reaches
// the program's edge as an internal error.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/target/git/git_context.hpp"
#include "cli/target/paths.hpp"
#include "cli/target/resolve.hpp"
#include "cli/target/selection.hpp"
#include "core/run_error.hpp"
#include "platform/walk/ignore.hpp"

namespace zorbek::cli::target {

// The run machine's request: what to resolve, for which effect, and the
// run's stop, at which a Git query ends (none: only its bound ends it).
struct TargetResolutionRequest {
  Selection selection;
  core::EffectId id;
  git::GitStop stop;
};

// A failed resolution as the run reports it: code "target.resolve" and the
// target error's text.
struct TargetResolutionFailure {
  std::string code;
  std::string message;
  friend bool operator==(const TargetResolutionFailure&, const TargetResolutionFailure&) = default;
};

// The outcome carries the request's effect id on success and on failure.
struct TargetResolutionOutcome {
  core::EffectId id;
  std::expected<std::vector<ResolvedTarget>, TargetResolutionFailure> result;
};

inline constexpr std::string_view k_target_resolve_code = "target.resolve";

// True when a component of the root-relative `path` is a directory name of
// the built-in workspace policy (".git", ".venv", "__pycache__", ...).
[[nodiscard]] bool is_workspace_policy_excluded(std::string_view path);

// Told of each ignore or Git configuration file that discovery had to go on
// without (a FIFO, a directory, a file too large); may be empty.
using SkippedInputSink = std::function<void(const platform::SkippedInput&)>;

// Resolves `selection`. Announces the stage before any check, so a failing
// resolution is announced too. The first failure is returned; nothing
// partial.
[[nodiscard]] TargetResult<std::vector<ResolvedTarget>> resolve_targets(const git::GitContext& context,
                                                                        const Selection& selection,
                                                                        const SkippedInputSink& skipped = {});

// resolve_targets for the run machine, its Git queries also ended by the
// request's stop; never fails itself.
[[nodiscard]] TargetResolutionOutcome resolve_targets_for_run(const git::GitContext& context,
                                                              const TargetResolutionRequest& request,
                                                              const SkippedInputSink& skipped = {});

// The explicit targets restricted to the lines that changed against HEAD (or
// the merge base of `diff_base` and HEAD), widened by `changed_context`.
// When the selection names nothing, every changed Python file is a target;
// when it names something that resolved to nothing, the result is empty.
[[nodiscard]] TargetResult<std::vector<ResolvedTarget>> resolve_git_targets(
    const git::GitContext& context, const std::string& root, const std::optional<std::string>& diff_base,
    std::uint32_t changed_context, const std::vector<ResolvedTarget>& targets, bool names_anything);

}  // namespace zorbek::cli::target
