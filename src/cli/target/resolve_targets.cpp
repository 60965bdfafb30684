/*
 * Turns a selection into resolved targets in two stages: an explicit resolution, then, when
 * `changed` is set, a narrowing to the lines Git reports. The explicit stage runs its path checks
 * before it walks the tree, and checks symbols and line ranges once targets exist. The first error
 * leaves at once, so a later step can rely on the earlier ones having passed. Ignore files the
 * walk could not use are gathered on the way and handed to the Git stage. The run's entry adds a
 * stop to the Git context and turns an error into an outcome record.
 */
#include "cli/target/resolve_targets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/log/log.hpp"
#include "cli/target/changed_lines.hpp"
#include "cli/target/checks.hpp"
#include "cli/target/discovery.hpp"
#include "cli/target/git/config_files.hpp"
#include "cli/target/git/current_sources.hpp"
#include "cli/target/git/git_changes.hpp"
#include "platform/fd/rooted_file.hpp"
#include "util/expected.hpp"
#include "util/path.hpp"

namespace zorbek::cli::target {
namespace {

constexpr std::string_view k_log_target = "zorbek_cli::target";

TargetError discovery_error(std::string text) { return TargetError{TargetError::Kind::Discovery, std::move(text), {}}; }

// Every files path, then every line-selection path: inside the root and
// outside the directories the workspace never holds.
TargetResult<void> check_explicit_paths(const Selection& selection) {
  std::vector<std::string_view> paths(selection.files.begin(), selection.files.end());
  for (const auto& line : selection.lines) {
    paths.push_back(line.path);
  }
  for (auto path : paths) {
    // The policy test needs the root-relative form: a root that itself lies below a directory such
    // as `.venv` must not make all of its files excluded.
    ZORBEK_TRY_ASSIGN(std::string relative, target_root_relative_path(selection.root, path));
    if (is_workspace_policy_excluded(relative)) {
      return std::unexpected(discovery_error(fmt::format(
          "target {} is excluded by the built-in workspace policy; choose source outside the excluded directory "
          "(--include cannot override this policy)",
          relative)));
    }
  }
  return {};
}

// Every --line range must end within its file: a range past the last line
// selects nothing, and a run that tests nothing must not pass for one whose
// every mutant was killed.
TargetResult<void> check_line_ranges_within_files(const std::string& root, const std::vector<ResolvedTarget>& targets) {
  // Opened once and shared by every read below. A failure is held back until a target with ranges
  // needs the root, so a selection without line ranges does not fail here.
  auto root_fd = platform::open_directory(root);
  for (const auto& target : targets) {
    if (target.line_ranges.empty()) {
      continue;
    }
    if (!root_fd) {
      return std::unexpected(discovery_error(root_fd.error().message));
    }
    auto bytes = git::read_current_source(root_fd->get(), target.path);
    if (!bytes) {
      return std::unexpected(discovery_error(bytes.error().detail));
    }
    const std::uint64_t lines = *bytes ? git::count_source_lines(**bytes) : 0;
    for (const auto& range : target.line_ranges) {
      // Comparing the end is enough: in a file of 10 lines, 8-10 passes and 8-12 is refused whole,
      // not cut down to 8-10.
      if (range.end > lines) {
        return std::unexpected(TargetError{TargetError::Kind::LineRangeBeyondFile,
                                           fmt::format("{}:{}-{} (the file has {} line{})", target.path, range.start,
                                                       range.end, lines, lines == 1 ? "" : "s"),
                                           range});
      }
    }
  }
  return {};
}

// The steps before Git: checks, discovery and the explicit resolution.
TargetResult<std::vector<ResolvedTarget>> resolve_explicit(const Selection& selection, const log::Span& span,
                                                           const SkippedInputSink& skipped) {
  ZORBEK_TRY(check_source_roots_exist(selection));
  ZORBEK_TRY(check_explicit_paths(selection));
  DiscoverySetup setup;
  setup.on_skipped_input = skipped;
  auto discovered = discover_python_files(selection, std::nullopt, setup);
  if (!discovered) {
    // A Discovery target error says "target discovery failed: " itself; a
    // walk error's own display says it too, so it passes its bare text.
    const DiscoveryError& error = discovered.error();
    return std::unexpected(discovery_error(error.kind == DiscoveryError::Kind::Walk ? error.text : error.display()));
  }
  // Symbols and line ranges are checked after this step because both checks work on the resolved
  // targets, not on the paths as given.
  ZORBEK_TRY_ASSIGN(auto targets, resolve_selection_targets(selection, *discovered));
  ZORBEK_TRY(validate_symbol_targets(selection, targets));
  ZORBEK_TRY(check_line_ranges_within_files(selection.root, targets));
  log::debug(k_log_target, span, "resolved explicit targets", {{"targets", targets.size()}});
  return targets;
}

// Looks at what was asked for, not at what it resolved to: a source root holding no Python file
// still counts as naming something.
bool names_anything(const Selection& selection) {
  return !selection.sources.empty() || !selection.files.empty() || !selection.lines.empty() ||
         !selection.symbols.empty();
}

}  // namespace

// Components are tested at every depth, the last one included, so `src/.venv/a.py` is excluded
// just as `.venv/a.py` is.
bool is_workspace_policy_excluded(std::string_view path) {
  const util::PathComponents parts = util::path_components(path, util::PathSeparators::Slash);
  return std::any_of(parts.begin(), parts.end(), is_builtin_excluded_name);
}

TargetResult<std::vector<ResolvedTarget>> resolve_targets(const git::GitContext& context, const Selection& selection,
                                                          const SkippedInputSink& skipped) {
  log::Span span = log::debug_span(k_log_target, "resolve_targets", log::Span());
  log::live_progress_stage("resolving targets");
  std::vector<platform::SkippedInput> unusable;
  // Keeps its own record of each report before passing it on, because the Git stage needs the list
  // even when the caller gave no sink.
  const SkippedInputSink told = [&](const platform::SkippedInput& input) {
    unusable.push_back(input);
    if (skipped) {
      skipped(input);
    }
  };
  ZORBEK_TRY_ASSIGN(auto targets, resolve_explicit(selection, span, told));
  if (!selection.changed) {
    return targets;
  }
  // An ignore file the walk could not use would hold Git's untracked listing.
  git::GitContext scoped = context;
  // The list is complete only now that the walk has ended. The additions go into the local copy,
  // so the caller's context stays unchanged.
  for (auto& file : git::work_tree_ignore_files(selection.root, unusable)) {
    scoped.refused_files.push_back(std::move(file));
  }
  return resolve_git_targets(scoped, selection.root, selection.diff_base, selection.changed_context, targets,
                             names_anything(selection));
}

TargetResolutionOutcome resolve_targets_for_run(const git::GitContext& context, const TargetResolutionRequest& request,
                                                const SkippedInputSink& skipped) {
  auto resolved = resolve_targets(git::also_stopped_by(context, request.stop), request.selection, skipped);
  TargetResolutionOutcome outcome{request.id, {}};
  if (resolved) {
    outcome.result = std::move(*resolved);
  } else {
    // Only the display text goes on from here; the error's kind and range are not carried into the
    // failure record.
    outcome.result =
        std::unexpected(TargetResolutionFailure{std::string(k_target_resolve_code), resolved.error().display()});
  }
  return outcome;
}

TargetResult<std::vector<ResolvedTarget>> resolve_git_targets(const git::GitContext& context, const std::string& root,
                                                              const std::optional<std::string>& diff_base,
                                                              std::uint32_t changed_context,
                                                              const std::vector<ResolvedTarget>& targets,
                                                              bool names_anything) {
  // Naming nothing means "every changed file": no target filter at all.
  const std::vector<ResolvedTarget>* filter = names_anything ? &targets : nullptr;
  // Git is queried before the empty case is handled, so a failing query is returned as an error
  // even when no target could have matched.
  ZORBEK_TRY_ASSIGN(ChangedLineMap changed,
                    git::collect_changed_lines(context, root, diff_base, changed_context, filter));
  // The restriction below receives only the targets, so it could not tell a selection that
  // resolved to nothing from one that named nothing, for which every changed file is wanted.
  if (names_anything && targets.empty()) {
    return std::vector<ResolvedTarget>{};
  }
  return restrict_targets_to_changed_lines(targets, normalize_changed_lines(changed));
}

}  // namespace zorbek::cli::target
