/*
 * Computes the variables for a test process as plain values and leaves the environment of this
 * process as it is. The inherited variables are read into a map; the import path is taken out of a
 * copy, cut into entries, mapped into the worker copy and joined again. A separate step then sets
 * the run's own variables on a map the caller owns. Mapping asks the file system, so a result
 * depends on which paths exist at that moment.
 */
#include "cli/run/pythonpath.hpp"

#include <filesystem>
#include <system_error>

#include "cli/run/workspace_paths.hpp"

extern char** environ;  // NOLINT: the process environment has no other accessor

namespace zorbek::cli::run {
namespace {

constexpr std::string_view k_pythonpath = "PYTHONPATH";
constexpr char k_list_separator = ':';

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// Unlike the `/` of std::filesystem::path, an absolute tail is appended and does not replace the
// base: "/w" with "src" gives "/w/src", and "/w" with "/src" stays below "/w" too.
std::string join_path(std::string_view base, std::string_view tail) {
  std::string out(base);
  if (!out.empty() && !out.ends_with('/')) {
    out += '/';
  }
  out += tail;
  return out;
}

// Canonical when the file system can resolve it, else lexically normalized.
std::string resolve_path(const std::string& path) {
  std::error_code error;
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (!error) {
    return canonical.string();
  }
  return normalize_path_lexically(path);
}

// Empty entries are kept because they carry meaning: "a::b" gives "a", "" and "b", and an empty
// text gives one empty entry. The views point into `text`, which must outlive them.
std::vector<std::string_view> split_path_list(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(k_list_separator, start);
    out.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) {
      return out;
    }
    start = end + 1;
  }
}

}  // namespace

EnvironmentVariables current_process_environment() {
  EnvironmentVariables out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Cuts at the first '=', since a value may hold more of them: "A=b=c" becomes "A" with "b=c".
    const std::size_t equals = text.find('=');
    if (equals == std::string_view::npos) {
      continue;
    }
    // The first definition of a name is the one getenv sees.
    out.try_emplace(std::string(text.substr(0, equals)), text.substr(equals + 1));
  }
  return out;
}

void push_unique_pythonpath_segment(std::string segment, std::vector<std::string>& segments,
                                    std::set<std::string, std::less<>>& seen) {
  // `seen` holds normalized forms while `segments` keeps the spellings, so both must be passed
  // together for the whole list.
  if (seen.insert(normalize_path_lexically(segment)).second) {
    segments.push_back(std::move(segment));
  }
}

std::string map_project_path_into_worker(std::string_view project_root, std::string_view worker_root,
                                         std::string_view path) {
  const std::string candidate = path.starts_with('/') ? std::string(path) : join_path(project_root, path);
  const std::string resolved = resolve_path(candidate);
  // The root is resolved as the path is, so a project reached through a symbolic link can still
  // match. With root "/p" and worker "/w", "src" becomes "/p/src" and then "/w/src".
  const std::string resolved_root = resolve_path(std::string(project_root));
  if (const std::optional<std::string> relative = relative_path_under(resolved, resolved_root)) {
    return relative->empty() ? std::string(worker_root) : join_path(worker_root, *relative);
  }
  return resolved;
}

std::expected<EnvironmentVariables, workspace::WorkspaceError> build_pythonpath_environment(
    std::string_view project_root, std::string_view worker_root, std::span<const std::string> import_roots,
    std::span<const std::string> source_roots, const EnvironmentVariables& inherited) {
  EnvironmentVariables variables = inherited;
  std::optional<std::string> inherited_path;
  if (const auto found = variables.find(std::string(k_pythonpath)); found != variables.end()) {
    // The value is moved out before the erase destroys its entry; the entries split from it later
    // are views into `inherited_path`.
    inherited_path = std::move(found->second);
    variables.erase(found);
  }

  std::vector<std::string> segments;
  std::set<std::string, std::less<>> seen;
  // The worker root goes in first, so Python searches the copy before the other segments and later
  // duplicates of it fall away.
  push_unique_pythonpath_segment(std::string(worker_root), segments, seen);
  for (const std::string& import_root : import_roots) {
    const bool is_project_root = normalize_path_lexically(import_root).empty();
    push_unique_pythonpath_segment(is_project_root ? std::string(worker_root) : join_path(worker_root, import_root),
                                   segments, seen);
  }
  for (const std::string& source_root : source_roots) {
    push_unique_pythonpath_segment(map_project_path_into_worker(project_root, worker_root, source_root), segments,
                                   seen);
  }
  if (inherited_path) {
    for (const std::string_view entry : split_path_list(*inherited_path)) {
      push_unique_pythonpath_segment(map_project_path_into_worker(project_root, worker_root, entry), segments, seen);
    }
  }

  std::string joined;
  for (const std::string& segment : segments) {
    // Checked after the mapping, because the worker root or a resolved link can bring in a ':'
    // that the configured path did not show.
    if (segment.find(k_list_separator) != std::string::npos) {
      return std::unexpected(
          workspace::WorkspaceError{workspace::WorkspaceError::PythonPath{"path segment contains `:`"}});
    }
    if (!joined.empty()) {
      joined += k_list_separator;
    }
    joined += segment;
  }
  variables.insert_or_assign(std::string(k_pythonpath), std::move(joined));
  return variables;
}

void build_test_environment(EnvironmentVariables& variables, std::string_view worker_root,
                            std::optional<std::string_view> run_id, std::optional<std::string_view> mutant_id) {
  static constexpr std::string_view k_purged[] = {"ZORBEK_WORKER_ROOT", "ZORBEK_RUN_ID", "ZORBEK_MUTANT_ID"};
  // Purging comes first so that an ID inherited from an outer run does not survive when this call
  // gives none.
  std::erase_if(variables, [](const auto& entry) {
    for (const std::string_view name : k_purged) {
      if (equals_ignoring_ascii_case(entry.first, name)) {
        return true;
      }
    }
    return false;
  });
  variables.insert_or_assign("ZORBEK_WORKER_ROOT", std::string(worker_root));
  if (run_id) {
    variables.insert_or_assign("ZORBEK_RUN_ID", std::string(*run_id));
  }
  if (mutant_id) {
    variables.insert_or_assign("ZORBEK_MUTANT_ID", std::string(*mutant_id));
  }
}

}  // namespace zorbek::cli::run
