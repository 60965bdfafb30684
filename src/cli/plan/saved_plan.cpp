#include "cli/plan/saved_plan.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <unordered_set>
#include <utility>

#include "cli/plan/consistency.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/target/changed_lines.hpp"
#include "cli/target/fingerprint_env.hpp"
#include "cli/target/resolve_targets.hpp"
#include "cli/workspace/copy.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "core/run_config_rules.hpp"
#include "platform/fd/rooted_file.hpp"
#include "util/expected.hpp"
#include "util/fatal.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::plan {
namespace {

constexpr std::size_t k_listed_changes = 10;

PlanError failure(PlanError::Kind kind, std::string detail) { return plan_error(kind, std::move(detail)); }

// The path as the user typed it, made absolute against the current
// directory without looking at the file system ("." and ".." folded).
std::expected<std::string, std::string> absolute_path(std::string_view path) {
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) {
    return std::unexpected(ec.message());
  }
  std::string text = absolute.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') {
    text.pop_back();
  }
  return text;
}

std::expected<std::string, std::string> canonical_path(const std::string& absolute) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(absolute.c_str(), nullptr), &std::free);
  if (!resolved) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return std::string(resolved.get());
}

// The canonical path has no link left, so its directory is opened and the
// file read below it without following anything: a link swapped in since is
// refused, and so is anything that is not a regular file.
std::expected<std::string, std::string> read_canonical_file(const std::string& canonical) {
  const std::size_t slash = canonical.rfind('/');
  const std::string directory = slash == 0 ? std::string("/") : canonical.substr(0, slash);
  const std::string name = canonical.substr(slash + 1);
  if (name.empty()) {
    return std::unexpected(std::string("is a directory, not a regular file"));
  }
  auto dir = platform::open_directory(directory);
  if (!dir) {
    return std::unexpected(dir.error().message);
  }
  auto bytes = platform::read_file_at(dir->get(), name);
  if (!bytes) {
    return std::unexpected(bytes.error().message);
  }
  return std::move(*bytes);
}

std::set<std::string> ascending_ids(const SelectedIds& ids) {
  if (const auto* set = std::get_if<std::set<std::string>>(&ids)) {
    return *set;
  }
  const auto& list = std::get<std::vector<std::string>>(ids);
  return {list.begin(), list.end()};
}

// The plan's candidates among `ids` by ID (the first of a repeated ID; the
// manifest checks refuse repeats). A plan holds far more candidates than a
// request names, so only the requested ones are indexed.
std::map<std::string_view, const RankedPlanCandidate*> requested_candidates(const PlanManifest& manifest,
                                                                            const std::set<std::string>& ids) {
  std::unordered_set<std::string_view> wanted(ids.begin(), ids.end());
  std::map<std::string_view, const RankedPlanCandidate*> out;
  for (const auto& c : manifest.candidates) {
    if (wanted.contains(c.candidate.id)) {
      out.emplace(c.candidate.id, &c);
    }
  }
  return out;
}

bool descriptors_equal(const core::CandidateDescriptor& a, const core::CandidateDescriptor& b) {
  return a.schema_version == b.schema_version && core::compare_plan_paths(a.path, b.path) == 0 && a.span == b.span &&
         a.original == b.original && a.replacement == b.replacement && a.operator_name == b.operator_name &&
         a.line == b.line && a.column == b.column && a.file_hash == b.file_hash && a.symbol == b.symbol;
}

// True when every recorded source lies below `root` with its recorded hash.
bool holds_recorded_sources(const std::string& root, std::span<const core::FingerprintInputFile> sources) {
  auto dir = platform::open_directory(root);
  if (!dir) {
    return false;
  }
  return std::all_of(sources.begin(), sources.end(), [&](const core::FingerprintInputFile& source) {
    auto digest = platform::hash_file_at(dir->get(), source.path);
    return digest && util::to_hex(*digest) == source.hash;
  });
}

std::size_t present_recorded_sources(const std::string& root, std::span<const core::FingerprintInputFile> sources) {
  return static_cast<std::size_t>(std::count_if(sources.begin(), sources.end(), [&](const auto& source) {
    struct stat st {};
    return ::lstat((root + "/" + source.path).c_str(), &st) == 0;
  }));
}

// A relative root is relative to the directory `plan` ran in, which the plan
// does not record: run from elsewhere, it names another tree, and every
// source looks changed although none is. When the sources no longer match,
// this tells that case apart: the plan file's directory or one above it
// where the root holds every planned source unchanged is where the plan was
// made. Failing that, a root that holds none of the planned sources is not
// the plan's project either, unless it is where the plan's own location
// points: the root seen from the plan file's directory or from one above it
// up to the top of the Git work tree holding it (the first with a ".git"),
// where sources renamed or deleted since are a change like any other.
// Anything else is a real change (nullopt).
std::optional<PlanError> root_mismatch(const PlanManifest& manifest, const std::string& root,
                                       const std::array<std::string, 2>& plan_paths) {
  const auto& sources = manifest.sources;
  if (root.starts_with('/') || sources.empty()) {
    return std::nullopt;
  }
  auto here = absolute_path(root);
  if (!here) {
    return std::nullopt;
  }
  const auto same_directory = [](const std::string& a, const std::string& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
  };
  const std::string quoted_root = "\"" + root + "\"";
  bool points_here = false;
  bool within_work_tree = true;
  for (std::filesystem::path dir = std::filesystem::path(plan_paths[1]).parent_path();; dir = dir.parent_path()) {
    const std::string made_in = (dir / root).lexically_normal().string();
    std::string project = made_in;
    while (project.size() > 1 && project.back() == '/') {
      project.pop_back();
    }
    const bool here_from_dir = same_directory(project, *here);
    points_here = points_here || (within_work_tree && here_from_dir);
    if (!here_from_dir && holds_recorded_sources(project, sources)) {
      return plan_error(PlanError::Kind::RootMismatch,
                        fmt::format("the plan's root {} is {} from the current directory, not the project the plan "
                                    "was made in ({}, whose planned sources are unchanged); run verify from {}",
                                    quoted_root, *here, project, dir.string()));
    }
    struct stat git {};
    within_work_tree = within_work_tree && ::lstat((dir / ".git").c_str(), &git) != 0;
    if (dir == dir.parent_path() || dir.empty()) {
      break;
    }
  }
  if (!points_here && present_recorded_sources(*here, sources) == 0) {
    return plan_error(PlanError::Kind::RootMismatch,
                      fmt::format("the plan's root {} is {} from the current directory, which holds none of the "
                                  "plan's {} planned source{}; run verify from the directory the plan was made in",
                                  quoted_root, *here, sources.size(), sources.size() == 1 ? "" : "s"));
  }
  return std::nullopt;
}

// The workspace comparisons: targets, sources, fingerprint inputs, ranking
// and the inventory. Fills the run configuration's inputs and the protected
// paths; returns the resolved targets.
std::expected<std::vector<target::ResolvedTarget>, PlanError> compare_with_workspace(
    const PlanManifest& manifest, const std::array<std::string, 2>& plan_paths, core::RunConfig& run_config,
    std::set<std::string, core::PathComponentOrder>& protected_paths, const SavedPlanServices& services) {
  // A changed source seen from another directory is said as what it is.
  const auto source_failure = [&](PlanError error) {
    return std::unexpected(root_mismatch(manifest, run_config.root, plan_paths).value_or(std::move(error)));
  };
  // No Git query outlasts the analyzer's own time limit.
  auto targets = target::resolve_targets(target::git::capped_by(services.git, run_config.limits.analyzer_timeout),
                                         run_config.selection, services.on_skipped_input);
  if (!targets) {
    return source_failure(failure(PlanError::Kind::SourceChanged, targets.error().display()));
  }
  auto sources = read_plan_sources(run_config.root, *targets);
  if (!sources) {
    return source_failure(failure(PlanError::Kind::SourceChanged, sources.error().display()));
  }
  if (auto compared = compare_recorded_files(manifest.sources, *sources, RecordedFileKind::sources); !compared) {
    return source_failure(std::move(compared).error());
  }
  auto inputs = target::resolve_fingerprint_inputs(run_config, services.hierarchy_inputs);
  if (!inputs) {
    return std::unexpected(failure(PlanError::Kind::FingerprintInputChanged, inputs.error().display()));
  }
  ZORBEK_TRY(compare_recorded_files(manifest.fingerprint_inputs, *inputs, RecordedFileKind::fingerprint_inputs));
  if (auto ranking = core::check_deterministic_ranking(
          target::ranking_lookup(manifest.normalized_config.selection, *targets), manifest.candidates);
      !ranking) {
    return std::unexpected(manifest_invalid(std::move(ranking).error()));
  }
  run_config.fingerprint_inputs = std::move(*inputs);
  const workspace::CopyPolicy policy{{}, run_config.selection.includes, run_config.selection.excludes};
  auto inventory = workspace::worker_tree_inventory(run_config.root, policy);
  if (!inventory) {
    return std::unexpected(failure(PlanError::Kind::Workspace, workspace::workspace_error_message(inventory.error())));
  }
  for (const auto& input : run_config.fingerprint_inputs) {
    if (workspace::manifest_lookup(inventory->files, input.path) != nullptr) {
      protected_paths.insert(input.path);
    }
  }
  return std::move(*targets);
}

// One file's requested candidates checked against its bytes: an outcome
// per candidate, or the failure of reading or preparing the file.
std::expected<void, PlanError> check_candidate_file(int root_fd, const std::string& path,
                                                    const std::vector<const RankedPlanCandidate*>& group,
                                                    std::map<std::string_view, std::optional<PlanError>>& outcomes) {
  auto bytes = platform::read_file_at(root_fd, path);
  if (!bytes) {
    return std::unexpected(candidate_invalid(fmt::format("{}: {}", path, bytes.error().message)));
  }
  auto source = core::prepare_candidate_source(*bytes);
  if (!source) {
    return std::unexpected(candidate_invalid(core::candidate_error_display(source.error())));
  }
  for (const RankedPlanCandidate* c : group) {
    auto id = core::validate_candidate(*source, core::candidate_descriptor_of(c->candidate));
    std::optional<PlanError> outcome;
    if (!id) {
      outcome = candidate_invalid(core::candidate_error_display(id.error()));
    } else if (*id != c->candidate.id) {
      outcome = candidate_invalid("candidate stable id differs for " + c->candidate.id);
    }
    outcomes.insert_or_assign(c->candidate.id, std::move(outcome));
  }
  return {};
}

// Every requested candidate in ascending ID order: in the plan, among the
// targets, and valid in its file with its stored ID. A file is read at its
// first requested ID; a candidate's own failure waits for its own turn.
std::expected<std::set<std::string, core::PathComponentOrder>, PlanError> check_requested_candidates(
    const PlanManifest& manifest, const std::set<std::string>& requested_ids,
    const std::vector<target::ResolvedTarget>& targets, const std::string& root) {
  const auto by_id = requested_candidates(manifest, requested_ids);
  std::map<std::string_view, std::vector<const RankedPlanCandidate*>> pending_files;
  for (const auto& id : requested_ids) {
    if (auto it = by_id.find(id); it != by_id.end()) {
      pending_files[it->second->candidate.path].push_back(it->second);
    }
  }
  std::unordered_set<std::string_view> target_paths;
  for (const auto& t : targets) {
    target_paths.insert(t.path);
  }
  std::set<std::string, core::PathComponentOrder> analysis_paths;
  std::map<std::string_view, std::optional<PlanError>> outcomes;
  std::optional<platform::UniqueFd> root_fd;
  for (const auto& id : requested_ids) {
    const auto it = by_id.find(id);
    if (it == by_id.end()) {
      return std::unexpected(candidate_invalid("candidate id is not in the plan: " + id));
    }
    const core::MutationCandidate& c = it->second->candidate;
    if (!target_paths.contains(c.path)) {
      return std::unexpected(candidate_invalid("candidate target is not selected: " + c.path));
    }
    analysis_paths.insert(c.path);
    if (auto group = pending_files.extract(std::string_view(c.path)); !group.empty()) {
      if (!root_fd) {
        auto opened = platform::open_directory(root);
        if (!opened) {
          return std::unexpected(candidate_invalid(fmt::format("{}: {}", c.path, opened.error().message)));
        }
        root_fd = std::move(*opened);
      }
      ZORBEK_TRY(check_candidate_file(root_fd->get(), c.path, group.mapped(), outcomes));
    }
    auto outcome = outcomes.extract(std::string_view(id));
    if (outcome.empty()) {
      util::fatal_internal("requested candidate was validated");
    }
    if (outcome.mapped()) {
      return std::unexpected(std::move(*outcome.mapped()));
    }
  }
  return analysis_paths;
}

}  // namespace

std::expected<SavedPlanFile, PlanError> read_saved_plan_file(std::string_view plan_path) {
  auto fail = [&](std::string_view error) {
    return std::unexpected(manifest_invalid(fmt::format("{}: {}", plan_path, error)));
  };
  if (plan_path.empty()) {
    return fail("cannot make an empty path absolute");
  }
  auto absolute = absolute_path(plan_path);
  if (!absolute) {
    return fail(absolute.error());
  }
  auto canonical = canonical_path(*absolute);
  if (!canonical) {
    return fail(canonical.error());
  }
  auto bytes = read_canonical_file(*canonical);
  if (!bytes) {
    return fail(bytes.error());
  }
  return SavedPlanFile{{std::move(*absolute), std::move(*canonical)}, std::move(*bytes)};
}

std::expected<void, PlanError> compare_recorded_files(std::span<const core::FingerprintInputFile> recorded,
                                                      std::span<const core::FingerprintInputFile> current,
                                                      RecordedFileKind kind) {
  const PathHashMap before = path_hash_map(recorded);
  const PathHashMap after = path_hash_map(current);
  std::map<std::string_view, std::string_view, core::PathComponentOrder> changes;
  for (const auto& [path, hash] : before) {
    const auto it = after.find(path);
    if (it == after.end()) {
      changes.emplace(path, "removed");
    } else if (it->second != hash) {
      changes.emplace(path, "modified");
    }
  }
  for (const auto& [path, hash] : after) {
    if (!before.contains(path)) {
      changes.emplace(path, "added");
    }
  }
  if (changes.empty()) {
    return {};
  }
  std::string list;
  std::size_t listed = 0;
  for (const auto& [path, label] : changes) {
    if (listed == k_listed_changes) {
      break;
    }
    list += fmt::format("{}{} {}", listed == 0 ? "" : "; ", label, path);
    ++listed;
  }
  if (changes.size() > k_listed_changes) {
    list += fmt::format("; {} additional paths omitted", changes.size() - k_listed_changes);
  }
  if (kind == RecordedFileKind::sources) {
    return std::unexpected(failure(PlanError::Kind::SourceChanged,
                                   "planned target source records do not match the current workspace: " + list));
  }
  return std::unexpected(failure(PlanError::Kind::FingerprintInputChanged,
                                 "planned fingerprint input records do not match the current workspace: " + list));
}

std::expected<void, PlanError> verify_fingerprint_env_hash(const core::PlanConfig& config) {
  auto hash = target::fingerprint_env_hash(config.fingerprint_env);
  if (!hash) {
    return std::unexpected(manifest_invalid(core::run_config_error_display(hash.error())));
  }
  if (*hash != config.fingerprint_env_hash) {
    return std::unexpected(failure(PlanError::Kind::FingerprintEnvChanged, {}));
  }
  return {};
}

std::expected<CheckedSavedPlan, PlanError> check_saved_plan(std::string_view plan_path,
                                                            const VerificationRequest& request,
                                                            core::OutputFormat output_format,
                                                            const SavedPlanServices& services) {
  ZORBEK_TRY_ASSIGN(SavedPlanFile file, read_saved_plan_file(plan_path));
  auto read = read_saved_plan_manifest(file.bytes);
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  CheckedSavedPlan out{.manifest = std::move(*read), .request = request, .plan_paths = std::move(file.plan_paths)};
  const PlanManifest& manifest = out.manifest;
  ZORBEK_TRY(validate_plan_manifest(manifest));
  ZORBEK_TRY(verify_fingerprint_env_hash(manifest.normalized_config));
  const PlanView view{manifest.candidates, manifest.truncated, manifest.normalized_config.limits.max_mutants};
  ZORBEK_TRY_ASSIGN(out.selection, select_verification_candidates(view, request));
  out.requested_ids = ascending_ids(out.selection.ids);
  out.run_config = core::run_config_from_plan_config(manifest.normalized_config, core::OutputConfig{output_format, {}});

  ZORBEK_TRY_ASSIGN(
      std::vector<target::ResolvedTarget> targets,
      compare_with_workspace(manifest, out.plan_paths, out.run_config, out.protected_fingerprint_paths, services));
  ZORBEK_TRY_ASSIGN(auto analysis_paths,
                    check_requested_candidates(manifest, out.requested_ids, targets, out.run_config.root));
  for (auto& t : targets) {
    if (analysis_paths.contains(t.path)) {
      out.analysis_targets.push_back(std::move(t));
    }
  }
  return out;
}

std::expected<ValidatedSavedPlan, PlanError> confirm_rediscovery(CheckedSavedPlan checked,
                                                                 const core::CandidateLists& discovered) {
  std::map<std::string_view, const core::MutationCandidate*> found;
  for (const auto& list : discovered) {
    for (const auto& c : list) {
      found.insert_or_assign(c.id, &c);
    }
  }
  const auto by_id = requested_candidates(checked.manifest, checked.requested_ids);
  for (const auto& id : checked.requested_ids) {
    const auto planned = by_id.find(id);
    if (planned == by_id.end()) {
      util::fatal_internal("requested candidate was validated as present");
    }
    const auto it = found.find(id);
    if (it == found.end()) {
      return std::unexpected(candidate_invalid("candidate is not discoverable under the planned configuration: " + id));
    }
    if (!descriptors_equal(core::candidate_descriptor_of(*it->second),
                           core::candidate_descriptor_of(planned->second->candidate))) {
      return std::unexpected(candidate_invalid("candidate descriptor differs for " + id));
    }
  }
  std::vector<std::string> validated_ids;
  for (const auto& list : discovered) {
    for (const auto& c : list) {
      if (checked.requested_ids.contains(c.id) && found.at(c.id) == &c) {
        validated_ids.push_back(c.id);
      }
    }
  }
  ValidatedSavedPlan out;
  out.preview = build_verify_preview(checked.manifest, checked.request, checked.selection.ids,
                                     checked.selection.selection, validated_ids);
  // A relative root is the invocation directory's: shown as the directory
  // the command will really run in.
  if (auto root = absolute_path(out.preview.root)) {
    out.preview.root = std::move(*root);
  }
  for (const auto& row : out.preview.candidates) {
    out.candidates.push_back(*found.at(row.id));
  }
  out.selection = std::move(checked.selection);
  out.plan_paths = std::move(checked.plan_paths);
  out.run_config = std::move(checked.run_config);
  out.protected_fingerprint_paths = std::move(checked.protected_fingerprint_paths);
  return out;
}

}  // namespace zorbek::cli::plan
