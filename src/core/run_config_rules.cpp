/*
 * Turns a command-line request into a normalized run configuration, and checks a stored plan
 * against much the same rules. Normalizing goes through targets, session, test command, operators,
 * limits, import roots and environment names, and stops at the first broken rule, so the order
 * decides which error the user sees. Values in stored form are not repaired: the check normalizes
 * a copy and refuses the original if the two differ. The target and limit checks are shared by
 * both paths. The timeout derived from the baseline serves both the limit check and the budget
 * projection, so the two agree on its length.
 */
#include "core/run_config_rules.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "util/expected.hpp"
#include "util/fatal.hpp"
#include "util/hex.hpp"
#include "util/path.hpp"
#include "util/text.hpp"

namespace zorbek::core {
namespace {

using Kind = RunConfigError::Kind;

// The number pair is for messages that print a value beside its maximum; other kinds leave both at
// zero.
std::unexpected<RunConfigError> fail(Kind kind, std::string text = {}, std::uint64_t value = 0,
                                     std::uint64_t maximum = 0) {
  return std::unexpected(RunConfigError{kind, std::move(text), value, maximum});
}

// The field is given in its underscore spelling, which the display function turns into the
// option's name.
std::unexpected<RunConfigError> invalid_limit(std::string_view field) {
  return fail(Kind::InvalidLimit, std::string(field));
}

// The bound itself is allowed: exactly k_max_timeout_secs passes, and one nanosecond more does
// not.
bool longer_than_bound(Duration d) {
  return d.secs > k_max_timeout_secs || (d.secs == k_max_timeout_secs && d.nanos > 0);
}

std::expected<OperatorSet, RunConfigError> resolve_operators(const RunRequest& request) {
  // The default set applies only if no operator was requested. A request with exclusions alone
  // therefore means the defaults minus those exclusions.
  OperatorSet set = request.operators.empty() ? default_operator_set() : OperatorSet{};
  for (const auto& selector : request.operators) {
    auto expansion = expand_operator_selector(selector);
    if (!expansion) {
      return fail(Kind::UnknownOperator, selector);
    }
    set.insert(expansion->begin(), expansion->end());
  }
  // Exclusions run after all the inclusions, so an operator named by both is left out. Excluding
  // one that is not in the set changes nothing, but an unknown selector is still an error.
  for (const auto& selector : request.exclude_operators) {
    auto expansion = expand_operator_selector(selector);
    if (!expansion) {
      return fail(Kind::UnknownOperator, selector);
    }
    for (auto op : *expansion) {
      set.erase(op);
    }
  }
  if (set.empty()) {
    return fail(Kind::EmptyOperatorSelection);
  }
  return set;
}

// Windows forms that name no project-relative directory: a drive prefix
// ("C:", "C:\x", "C:x") or a leading separator (a root, or a network path).
bool has_drive_or_root(std::string_view path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) {
    return true;
  }
  // Only an ASCII letter before the colon makes a drive prefix, so "1:x" is not taken for one.
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

// Works on the text alone, without looking at the file system, and accepts both separators. For
// "src/./a//../lib\x" it keeps src and a, drops a at the "..", then adds lib and x, giving
// "src/lib/x". A path that cancels itself out, such as "a/..", becomes ".".
std::optional<std::string> normalize_import_root(std::string_view path) {
  if (path.empty() || has_drive_or_root(path)) {
    return std::nullopt;
  }
  std::vector<std::string_view> kept;
  for (const std::string_view component : util::path_components(path, util::PathSeparators::SlashOrBackslash)) {
    if (component.empty() || component == ".") {
      continue;
    }
    if (component == "..") {
      // With nothing left to drop, ".." would climb above the project root. The path is refused at
      // once, even if later components would lead back inside.
      if (kept.empty()) {
        return std::nullopt;
      }
      kept.pop_back();
      continue;
    }
    kept.push_back(component);
  }
  if (kept.empty()) {
    return std::string(".");
  }
  return util::join(kept, "/");
}

// The character ranges are spelled out so that the result does not depend on the locale. The empty
// name has to be refused first, because the scan starts at the second character.
bool is_env_name(std::string_view name) {
  const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (name.empty() || !letter(name[0])) {
    return false;
  }
  return std::all_of(name.begin() + 1, name.end(), [&](char c) { return letter(c) || (c >= '0' && c <= '9'); });
}

// The components that name a path: a leading "/" marks an absolute path,
// empty components are dropped, and a "." counts only as the very first
// component of a relative path.
std::vector<std::string_view> naming_components(std::string_view path) {
  // "/a//./b/" gives "/", "a", "b", the same as "/a/b". "./a" keeps its dot and so differs from
  // "a". A ".." is kept as an ordinary component, so "a/../b" and "b" do not match.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) {
    parts.push_back("/");
  }
  bool first = true;
  for (const std::string_view component : util::path_components(path, util::PathSeparators::Slash)) {
    if (!component.empty() && (component != "." || (parts.empty() && first))) {
      parts.push_back(component);
    }
    first = false;
  }
  return parts;
}

// The limits that normalization refuses at zero, in the order they are checked.
struct ZeroCheck {
  std::string_view field;
  bool (*is_zero)(const RunLimits&);
};

// The first row that matches names the error, so the row order is visible to the user. Jobs and
// max_processes have no row because normalize_run_limits tests them before it walks the table.
constexpr ZeroCheck k_zero_checks[] = {
    {"max_mutants", [](const RunLimits& l) { return l.max_mutants == 0; }},
    {"max_candidates", [](const RunLimits& l) { return l.max_candidates == 0; }},
    {"analyzer_timeout", [](const RunLimits& l) { return l.analyzer_timeout.is_zero(); }},
    {"baseline_timeout", [](const RunLimits& l) { return l.baseline_timeout.is_zero(); }},
    {"mutant_timeout",
     [](const RunLimits& l) {
       // The fixed duration has a meaning only for the Fixed kind, so an automatic timeout is not
       // tested here.
       return l.mutant_timeout.kind == MutantTimeout::Kind::Fixed && l.mutant_timeout.fixed.is_zero();
     }},
    {"total_timeout", [](const RunLimits& l) { return l.total_timeout.is_zero(); }},
    {"max_memory", [](const RunLimits& l) { return l.max_memory == 0; }},
    {"max_output", [](const RunLimits& l) { return l.max_output == 0; }},
    {"max_copy_size", [](const RunLimits& l) { return l.max_copy_size == 0; }},
    {"max_workspace_size", [](const RunLimits& l) { return l.max_workspace_size == 0; }},
    {"min_free_space", [](const RunLimits& l) { return l.min_free_space == 0; }},
};

}  // namespace

std::string run_config_error_display(const RunConfigError& e) {
  switch (e.kind) {
    case Kind::SelectionRootMismatch: return "selection root differs from normalized config root";
    case Kind::FingerprintEnvInvalidName:
      return "fingerprint.env.invalid_name: --fingerprint-env requires [A-Za-z_][A-Za-z0-9_]*";
    case Kind::FingerprintEnvNotNormalized:
      return "fingerprint.env.non_normalized: names must be canonical, sorted, and unique";
    case Kind::FingerprintEnvInvalidHash:
      return "fingerprint.env.invalid_hash: selected names require a lowercase 64-hex digest";
    case Kind::InvalidImportRoot:
      return fmt::format(
          "invalid --import-root {}: expected a project-root-relative directory without escaping parent components",
          e.text);
    case Kind::ImportRootsNotNormalized: return "import_roots must be normalized and contain no duplicates";
    case Kind::UnknownOperator:
      return fmt::format("unknown mutation operator: {}; valid operators/selectors: {}", e.text,
                         operator_selector_list_text());
    case Kind::EmptyOperatorSelection:
      return "mutation operator selection is empty after applying --operators and --exclude-operators";
    case Kind::MissingTargetSelector: return "at least one target selector is required";
    case Kind::DiffBaseWithoutChanged: return "--diff-base requires --changed";
    case Kind::ChangedContextWithoutChanged: return "--changed-context requires --changed";
    case Kind::ChangedContextTooLarge:
      return fmt::format("--changed-context {} exceeds the supported maximum {}", e.value, e.maximum);
    case Kind::ChangedWithoutSource: return "--changed requires --source";
    case Kind::SymbolWithoutSource: return "--symbol requires --source";
    case Kind::ResumeWithoutSession: return "--resume requires --session";
    case Kind::MissingTestArgv: return "at least one test argv element is required";
    case Kind::InvalidLimit: {
      // The field name becomes the option as typed: "max_memory" turns into "--max-memory".
      std::string option = "--" + e.text;
      std::replace(option.begin(), option.end(), '_', '-');
      return "invalid zero or overflowing limit: " + option;
    }
    case Kind::JobsAboveMaximum: return fmt::format("--jobs {} exceeds the supported maximum {}", e.value, e.maximum);
    case Kind::JobsAboveMaxProcesses: return fmt::format("--jobs {} exceeds --max-processes {}", e.value, e.maximum);
  }
  util::fatal_internal("unknown run configuration error");
}

// Compares spelling, not the file system: "/a/b/" equals "/a//b", but a symbolic link and its
// target differ.
bool paths_equal(std::string_view a, std::string_view b) { return naming_components(a) == naming_components(b); }

// The selection carries its own root, which must name the same path as the configuration's. The
// remaining rules go from the absence of any target to the options that depend on one another.
std::expected<void, RunConfigError> check_selection_targets(std::string_view root, const Selection& s) {
  if (!paths_equal(s.root, root)) {
    return fail(Kind::SelectionRootMismatch);
  }
  // Includes and excludes do not count as targets, so a selection with only those is refused.
  if (s.sources.empty() && s.files.empty() && s.lines.empty() && s.symbols.empty() && !s.changed) {
    return fail(Kind::MissingTargetSelector);
  }
  // The size is tested before the need for --changed, so an oversized context is reported as too
  // large even when --changed is absent as well.
  if (s.changed_context > k_max_changed_context) {
    return fail(Kind::ChangedContextTooLarge, {}, s.changed_context, k_max_changed_context);
  }
  // Zero is the same as not giving the option, so it passes without --changed.
  if (s.changed_context != 0 && !s.changed) {
    return fail(Kind::ChangedContextWithoutChanged);
  }
  if (s.diff_base && !s.changed) {
    return fail(Kind::DiffBaseWithoutChanged);
  }
  if (s.changed && s.sources.empty()) {
    return fail(Kind::ChangedWithoutSource);
  }
  // With --changed, the test above has already required a source, so this one matters only without
  // it.
  if (!s.changed && s.sources.empty() && !s.symbols.empty()) {
    return fail(Kind::SymbolWithoutSource);
  }
  return {};
}

// Despite its name it alters no value: it returns the limits as given or an error. It adds the
// zero tests for counts and sizes, which check_run_limits does not make.
std::expected<RunLimits, RunConfigError> normalize_run_limits(RunLimits limits) {
  if (limits.jobs == 0) {
    return invalid_limit("jobs");
  }
  // The upper end is the largest 32-bit value, so 4294967295 passes and 4294967296 is refused.
  if (limits.max_processes == 0 || limits.max_processes > 0xFFFF'FFFFULL) {
    return invalid_limit("max_processes");
  }
  if (limits.jobs > k_max_jobs) {
    return fail(Kind::JobsAboveMaximum, {}, limits.jobs, k_max_jobs);
  }
  if (limits.jobs > limits.max_processes) {
    return fail(Kind::JobsAboveMaxProcesses, {}, limits.jobs, limits.max_processes);
  }
  for (const auto& check : k_zero_checks) {
    if (check.is_zero(limits)) {
      return invalid_limit(check.field);
    }
  }
  // The shared check adds the upper bounds of the timeouts, which the table above does not cover.
  ZORBEK_TRY(check_run_limits(limits));
  return limits;
}

// Holds the limit rules that a stored plan must meet too, so a rule added here affects both new
// requests and saved plans.
std::expected<void, RunConfigError> check_run_limits(const RunLimits& limits) {
  if (limits.jobs > k_max_jobs) {
    return fail(Kind::JobsAboveMaximum, {}, limits.jobs, k_max_jobs);
  }
  if (limits.max_processes > 0xFFFF'FFFFULL) {
    return invalid_limit("max_processes");
  }
  if (limits.jobs > limits.max_processes) {
    return fail(Kind::JobsAboveMaxProcesses, {}, limits.jobs, limits.max_processes);
  }
  const std::pair<std::string_view, Duration> timeouts[] = {
      {"analyzer_timeout", limits.analyzer_timeout},
      {"baseline_timeout", limits.baseline_timeout},
      {"total_timeout", limits.total_timeout},
  };
  for (const auto& [field, d] : timeouts) {
    if (d.is_zero() || longer_than_bound(d)) {
      return invalid_limit(field);
    }
  }
  if (limits.mutant_timeout.kind == MutantTimeout::Kind::Fixed) {
    const auto d = limits.mutant_timeout.fixed;
    if (d.is_zero() || longer_than_bound(d)) {
      return invalid_limit("mutant_timeout");
    }
  } else if (longer_than_bound(auto_mutant_timeout(limits.baseline_timeout))) {
    // The automatic timeout is more than twice the baseline, so a baseline within its own bound
    // can still push it too far. The error names baseline_timeout because the automatic value is
    // computed from it.
    return invalid_limit("baseline_timeout");
  }
  return {};
}

// Twice the baseline plus one second, but at least five seconds. A baseline of 10.75 s gives 20 s
// and 1.5 s of nanoseconds, carried to 21.5 s, then 22.5 s. A baseline of 1.6 s gives 4.2 s and is
// raised to 5 s.
Duration auto_mutant_timeout(Duration baseline) {
  // From 2^63 seconds on, doubling would wrap around 64 bits, so the result stays at the maximum.
  if (baseline.secs >= (std::uint64_t{1} << 63)) {
    return Duration::max();
  }
  std::uint64_t nanos = std::uint64_t{baseline.nanos} * 2;
  std::uint64_t secs = baseline.secs * 2 + nanos / 1'000'000'000;
  nanos %= 1'000'000'000;
  // The guard above does not cover this addition: 2^63 - 1 seconds doubled, plus a carried second,
  // is already the largest 64-bit value, and one more would wrap to zero.
  if (__builtin_add_overflow(secs, std::uint64_t{1}, &secs)) {
    return Duration::max();
  }
  const Duration doubled{secs, static_cast<std::uint32_t>(nanos)};
  return std::max(doubled, Duration::seconds(5));
}

// Estimates the time the mutants need if each one uses its full timeout and they run in waves of
// `jobs`. Ten mutants on 4 jobs make 3 waves, and at 22.5 s each the projection is 67.5 s. The
// baseline and remaining times are recorded for the caller but not added to the projection, and
// nothing is refused here.
BudgetProjection project_budget(std::uint64_t selected, std::uint64_t jobs, Duration planned_total_timeout,
                                Duration baseline, const MutantTimeout& mutant_timeout, Duration remaining) {
  BudgetProjection p;
  p.selected = selected;
  p.jobs = jobs;
  p.planned_total_timeout = planned_total_timeout;
  p.baseline = baseline;
  p.remaining = remaining;
  p.effective_mutant_timeout =
      mutant_timeout.kind == MutantTimeout::Kind::Fixed ? mutant_timeout.fixed : auto_mutant_timeout(baseline);
  // Zero jobs count as one, which avoids a division by zero; the projection still records the zero
  // it was given.
  const std::uint64_t divisor = jobs == 0 ? 1 : jobs;
  // Rounds up through the remainder, because adding divisor - 1 to a very large selection could
  // wrap.
  p.waves = selected / divisor + (selected % divisor != 0 ? 1 : 0);
  using u128 = unsigned __int128;
  constexpr u128 k_billion = 1'000'000'000;
  // At most 2^64 seconds times a billion stays below 2^94, so this product fits; only the
  // multiplication by the waves can go too far.
  const u128 per_wave = u128{p.effective_mutant_timeout.secs} * k_billion + p.effective_mutant_timeout.nanos;
  // The product can pass 128 bits, so the bound is compared by division.
  const u128 limit = (u128{1} << 64) * k_billion;  // 2^64 seconds in nanoseconds
  // A total of at most limit - 1 nanoseconds has fewer than 2^64 whole seconds, so the casts below
  // lose nothing. Testing for zero waves first protects the division, and an empty selection then
  // projects to zero.
  if (p.waves != 0 && per_wave > (limit - 1) / p.waves) {
    p.projected_capacity = Duration::max();
  } else {
    const u128 total = per_wave * p.waves;
    p.projected_capacity = {static_cast<std::uint64_t>(total / k_billion),
                            static_cast<std::uint32_t>(total % k_billion)};
  }
  return p;
}

// Keeps the order in which the roots were first given and drops repeats only after normalizing, so
// {"src/", "./src", "lib"} becomes {"src", "lib"}. The error quotes the root as the user wrote it.
std::expected<std::vector<std::string>, RunConfigError> normalize_import_roots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  for (const auto& root : roots) {
    auto normalized = normalize_import_root(root);
    if (!normalized) {
      return fail(Kind::InvalidImportRoot, root);
    }
    if (std::find(out.begin(), out.end(), *normalized) == out.end()) {
      out.push_back(std::move(*normalized));
    }
  }
  return out;
}

// One comparison finds both unnormalized spellings and repeats, since {"src", "src"} normalizes to
// the shorter {"src"}. A root that cannot be normalized at all returns its own error first.
std::expected<void, RunConfigError> check_import_roots(const std::vector<std::string>& stored) {
  ZORBEK_TRY_ASSIGN(auto normalized, normalize_import_roots(stored));
  if (normalized != stored) {
    return fail(Kind::ImportRootsNotNormalized);
  }
  return {};
}

// Unlike import roots, these names are sorted: {"PATH", "HOME", "PATH"} becomes {"HOME", "PATH"}.
// One invalid name refuses the whole list.
std::expected<std::vector<std::string>, RunConfigError> normalize_fingerprint_env_names(
    const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (!is_env_name(name)) {
      return fail(Kind::FingerprintEnvInvalidName);
    }
  }
  std::vector<std::string> out = names;
  // The sort has to come first, because std::unique removes only neighbouring repeats.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A digest must be 64 lowercase hex digits and must have names to belong to. Names without a
// digest are refused only if the caller requires one, so a caller can also check names whose
// digest does not exist yet.
std::expected<void, RunConfigError> check_fingerprint_env(const std::vector<std::string>& stored,
                                                          const std::optional<std::string>& digest,
                                                          DigestRequired digest_required) {
  ZORBEK_TRY_ASSIGN(auto normalized, normalize_fingerprint_env_names(stored));
  if (normalized != stored) {
    return fail(Kind::FingerprintEnvNotNormalized);
  }
  if (digest) {
    if (stored.empty() || !util::is_lower_hex(*digest, 64)) {
      return fail(Kind::FingerprintEnvInvalidHash);
    }
  } else if (!stored.empty() && digest_required == DigestRequired::yes) {
    return fail(Kind::FingerprintEnvInvalidHash);
  }
  return {};
}

std::expected<RunConfig, RunConfigError> normalize_run_config(RunRequest request) {
  // The root is copied, not moved, because the target check and the configuration still read it
  // from the request. The later steps may use only request fields that were not moved here. As
  // both roots come from the same text, the mismatch error cannot arise on this path.
  Selection selection{request.root,
                      std::move(request.sources),
                      std::move(request.files),
                      std::move(request.lines),
                      std::move(request.symbols),
                      request.changed,
                      request.changed_context,
                      std::move(request.diff_base),
                      std::move(request.includes),
                      std::move(request.excludes)};
  ZORBEK_TRY(check_selection_targets(request.root, selection));
  if (request.resume && !request.session) {
    return fail(Kind::ResumeWithoutSession);
  }
  if (request.test_argv.empty()) {
    return fail(Kind::MissingTestArgv);
  }
  ZORBEK_TRY_ASSIGN(auto operators, resolve_operators(request));
  ZORBEK_TRY_ASSIGN(auto limits, normalize_run_limits(request.limits));
  ZORBEK_TRY_ASSIGN(auto import_roots, normalize_import_roots(request.import_roots));
  ZORBEK_TRY_ASSIGN(auto fingerprint_env, normalize_fingerprint_env_names(request.fingerprint_env));
  // The fingerprint inputs and the environment digest stay empty, as a request has no fields for
  // them.
  RunConfig config;
  config.root = std::move(request.root);
  config.selection = std::move(selection);
  config.import_roots = std::move(import_roots);
  config.fingerprint_includes = std::move(request.fingerprint_includes);
  config.fingerprint_files = std::move(request.fingerprint_files);
  config.fingerprint_env = std::move(fingerprint_env);
  config.limits = limits;
  config.test_argv = std::move(request.test_argv);
  config.output = std::move(request.output);
  config.session = std::move(request.session);
  config.operators = std::move(operators);
  config.allow_best_effort_memory = request.allow_best_effort_memory;
  config.profile = request.profile;
  config.resume = request.resume;
  return config;
}

// Changes nothing in the plan. Selected environment names must come with their digest here, which
// a fresh request cannot supply.
std::expected<void, RunConfigError> validate_plan_request(const PlanConfig& plan) {
  ZORBEK_TRY(check_selection_targets(plan.root, plan.selection));
  ZORBEK_TRY(check_fingerprint_env(plan.fingerprint_env, plan.fingerprint_env_hash, DigestRequired::yes));
  ZORBEK_TRY(check_import_roots(plan.import_roots));
  if (plan.operators.empty()) {
    return fail(Kind::EmptyOperatorSelection);
  }
  if (plan.test_argv.empty()) {
    return fail(Kind::MissingTestArgv);
  }
  // Calls the shared check directly, so the zero tests that normalizing makes on counts and sizes
  // do not apply to a plan.
  ZORBEK_TRY(check_run_limits(plan.limits));
  return {};
}

PlanConfig plan_config_from_run_config(RunConfig c) {
  // The values are matched by position and must follow the declared order of PlanConfig, which
  // puts the fingerprint fields last, unlike RunConfig. Several neighbours have the same type, so
  // a swapped pair would still compile.
  return PlanConfig{std::move(c.root),
                    std::move(c.selection),
                    std::move(c.import_roots),
                    c.limits,
                    std::move(c.test_argv),
                    std::move(c.output),
                    std::move(c.operators),
                    c.allow_best_effort_memory,
                    c.profile,
                    std::move(c.fingerprint_includes),
                    std::move(c.fingerprint_files),
                    std::move(c.fingerprint_env),
                    std::move(c.fingerprint_inputs),
                    std::move(c.fingerprint_env_hash)};
}

// Copies the plan's values without checking them, so a stored plan has to be validated separately.
// A field added to both structures must be added here as well, or it silently keeps its default.
RunConfig run_config_from_plan_config(PlanConfig p, OutputConfig output) {
  RunConfig c;
  c.root = std::move(p.root);
  c.selection = std::move(p.selection);
  c.import_roots = std::move(p.import_roots);
  c.fingerprint_includes = std::move(p.fingerprint_includes);
  c.fingerprint_files = std::move(p.fingerprint_files);
  c.fingerprint_env = std::move(p.fingerprint_env);
  c.fingerprint_inputs = std::move(p.fingerprint_inputs);
  c.fingerprint_env_hash = std::move(p.fingerprint_env_hash);
  c.limits = p.limits;
  c.test_argv = std::move(p.test_argv);
  // The caller's output settings replace those saved in the plan, which are dropped.
  c.output = std::move(output);
  c.session = std::nullopt;
  c.operators = std::move(p.operators);
  c.allow_best_effort_memory = p.allow_best_effort_memory;
  c.profile = p.profile;
  c.resume = false;
  return c;
}

}  // namespace zorbek::core
