/*
 * Walks the tree under the selection's root and lists the files found, each marked as Python or
 * not. The selection is first turned into a key filter that prunes the walk, and into a set of
 * explicit paths used to report targets that are not regular files. One collector serves a walk
 * with the standard rules and, when includes are given, a second walk without them, so both fill
 * the same sorted map. An error stored by the collector stops the walk and becomes the result.
 */
#include "cli/target/discovery.hpp"

#include <array>
#include <map>

#include "cli/target/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::target {
namespace {

constexpr std::array<std::string_view, 12> k_builtin_excluded_names{
    "env",   ".git",    "venv",        ".tox",        ".nox",        ".venv",
    ".pyre", ".pytype", "__pycache__", ".mypy_cache", ".ruff_cache", ".pytest_cache"};

// Adds each parent of the path down to the empty root key, but not the path itself: a/b/c.py gives
// a/b, a and the empty string.
void add_ancestors(std::string_view path, std::set<std::string, std::less<>>& out) {
  while (true) {
    const std::size_t slash = path.rfind('/');
    path = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    out.emplace(path);
    if (path.empty()) {
      return;
    }
  }
}

// Every explicit file or line target that resolves, as a key; used to name a
// non-regular target instead of letting it vanish silently.
std::set<std::string, std::less<>> explicit_file_keys(const Selection& selection) {
  std::set<std::string, std::less<>> keys;
  // A path that cannot be made relative to the root is passed over here without an error.
  const auto add = [&](const std::string& path) {
    if (auto relative = target_root_relative_path(selection.root, path)) {
      keys.insert(normalize_slash_path(*relative));
    }
  };
  for (const auto& file : selection.files) {
    add(file);
  }
  for (const auto& line : selection.lines) {
    add(line.path);
  }
  return keys;
}

// Holds references to the caller's limit, keys and map, so those must outlive it. Its error stays
// empty until a visit fails, and run_walk reads it after the walk.
struct Collector {
  const std::optional<DiscoveryLimit>& limit;
  const std::set<std::string, std::less<>>& explicit_keys;
  std::map<std::string, bool, PathComponentLess>& files;
  std::optional<DiscoveryError> error;

  platform::WalkStep fail(DiscoveryError::Kind kind, std::string text = {}) {
    error = DiscoveryError{kind, std::move(text)};
    return platform::WalkStep::stop;
  }

  platform::WalkStep operator()(const platform::WalkEntry& entry) {
    // Asked on every entry, before any skipping, so cancellation also takes effect in stretches of
    // the tree that hold no Python files.
    if (limit && limit->cancelled && limit->cancelled()) {
      return fail(DiscoveryError::Kind::CancelledOrLimit);
    }
    if (entry.depth == 0) {
      return platform::WalkStep::next;
    }
    // Tested before the skips below, which would otherwise drop an explicitly named FIFO without a
    // word.
    if (entry.kind == platform::EntryKind::other && explicit_keys.contains(entry.relative)) {
      return fail(DiscoveryError::Kind::NotRegularFile, std::string(entry.relative));
    }
    // With a limit set, other files leave here, so they neither count towards it nor fail the name
    // checks that follow.
    if (limit && !is_python_path(entry.relative)) {
      return platform::WalkStep::next;
    }
    if (entry.kind != platform::EntryKind::regular) {
      return platform::WalkStep::next;
    }
    if (util::find_utf8_fault(entry.relative)) {
      return fail(DiscoveryError::Kind::NonUtf8Path);
    }
    // A '\' in a name on disk would turn into a separator: refuse by name.
    if (entry.relative.find('\\') != std::string_view::npos) {
      return fail(DiscoveryError::Kind::NotPortable, std::string(entry.relative));
    }
    std::string path(entry.relative);
    // The limit counts distinct paths. With max_files at 2, a third new path fails, while one
    // already collected by the first walk passes even when the map is full.
    if (limit && files.size() >= limit->max_files && !files.contains(path)) {
      return fail(DiscoveryError::Kind::CancelledOrLimit);
    }
    // Determined before the insertion because the path is moved into the map there.
    const bool is_python = is_python_path(path);
    files.insert_or_assign(std::move(path), is_python);
    return platform::WalkStep::next;
  }
};

std::expected<void, DiscoveryError> run_walk(const std::string& root, platform::WalkOptions& options,
                                             Collector& collector) {
  const platform::WalkVisitor visit = [&](const platform::WalkEntry& entry) { return collector(entry); };
  auto walked = platform::walk_tree(root, options, visit);
  if (!walked) {
    return std::unexpected(DiscoveryError{DiscoveryError::Kind::Walk, std::move(walked).error().message});
  }
  // A stop asked for by the collector is told apart from a finished walk only by this stored
  // error.
  if (collector.error) {
    return std::unexpected(*collector.error);
  }
  return {};
}

}  // namespace

std::string DiscoveryError::display() const {
  switch (kind) {
    case Kind::InvalidGlob: return "invalid include/exclude glob: " + text;
    case Kind::Walk: return "target discovery failed: " + text;
    case Kind::NonUtf8Path: return "target path must be valid UTF-8";
    case Kind::CancelledOrLimit: return "exception hierarchy input discovery cancelled or exceeded its file limit";
    case Kind::OutsideRoot: return "discovered path is outside root";
    case Kind::NotPortable: return "target path cannot be represented portably: " + text;
    case Kind::NotRegularFile: return "target path is not a regular file (FIFO, socket or device): " + text;
  }
  return text;
}

bool is_builtin_excluded_name(std::string_view name) {
  for (const auto excluded : k_builtin_excluded_names) {
    if (util::equals_ascii_ignoring_case(name, excluded)) {
      return true;
    }
  }
  return false;
}

// An absent filter means no narrowing: the whole tree is walked, apart from the built-in
// exclusions and globs. Whatever cannot be expressed as keys therefore widens the walk instead of
// hiding files.
std::optional<TargetFilter> build_target_filter(const Selection& selection) {
  // Symbols name modules rather than paths, so without sources there is no key that would be sure
  // to cover their files.
  if (selection.sources.empty() && !selection.symbols.empty()) {
    return std::nullopt;
  }
  TargetFilter filter;
  for (const auto& source : selection.sources) {
    auto relative = target_root_relative_path(selection.root, source);
    // An empty relative path is the root itself, which covers everything and leaves nothing to
    // narrow.
    if (!relative || relative->empty()) {
      return std::nullopt;
    }
    filter.source_keys.insert(normalize_slash_path(*relative));
  }
  std::vector<std::string> file_paths;
  for (const auto& file : selection.files) {
    file_paths.push_back(file);
  }
  for (const auto& line : selection.lines) {
    file_paths.push_back(line.path);
  }
  for (const auto& path : file_paths) {
    auto relative = target_root_relative_path(selection.root, path);
    if (!relative) {
      return std::nullopt;
    }
    filter.file_keys.insert(normalize_slash_path(*relative));
  }
  if (filter.source_keys.empty() && filter.file_keys.empty()) {
    return std::nullopt;
  }
  // Parents are recorded so that the walk can descend to a target: for the file key src/a/b.py,
  // the directories src and src/a must pass.
  for (const auto& key : filter.file_keys) {
    add_ancestors(key, filter.directory_keys);
  }
  for (const auto& key : filter.source_keys) {
    add_ancestors(key, filter.directory_keys);
  }
  return filter;
}

std::expected<platform::OverrideGlobs, DiscoveryError> build_override_matcher(
    const std::vector<std::string>& includes, const std::vector<std::string>& excludes) {
  platform::OverrideGlobs globs;
  for (const auto& include : includes) {
    if (auto added = globs.add(include); !added) {
      return std::unexpected(DiscoveryError{DiscoveryError::Kind::InvalidGlob, added.error().message});
    }
  }
  for (const auto& exclude : excludes) {
    // The leading ! sets excludes apart from includes in the shared glob list; an exclude of build
    // is added as !build.
    if (auto added = globs.add("!" + exclude); !added) {
      return std::unexpected(DiscoveryError{DiscoveryError::Kind::InvalidGlob, added.error().message});
    }
  }
  return globs;
}

// Decides whether an entry is kept in the walk; a false result for a directory also keeps its
// contents from being reached.
bool discovery_entry_filter(const platform::WalkEntry& entry, const TargetFilter* filter) {
  if (entry.depth == 0) {
    return true;
  }
  // This comes before the target keys, so even an explicitly selected path below a directory such
  // as .venv is not found.
  if (is_builtin_excluded_name(entry.name)) {
    return false;
  }
  if (filter == nullptr) {
    return true;
  }
  // Names on disk are compared as they are: a '\' inside one stays a byte.
  const std::string_view key = entry.relative;
  if (!filter->source_keys.empty()) {
    // Tries the entry and then each parent: with the source src, src/a/b.py is cut to src/a and
    // then to src, which matches. Cutting only at slashes keeps src2/x.py from matching.
    for (std::string_view candidate = key;;) {
      if (filter->source_keys.contains(candidate)) {
        return true;
      }
      const std::size_t slash = candidate.rfind('/');
      if (slash == std::string_view::npos) {
        break;
      }
      candidate = candidate.substr(0, slash);
    }
  }
  if (entry.kind == platform::EntryKind::directory) {
    // A directory outside the sources passes only when it leads to a selected file or source.
    return filter->directory_keys.contains(key);
  }
  return filter->file_keys.contains(key);
}

std::expected<std::vector<DiscoveredFile>, DiscoveryError> discover_python_files(
    const Selection& selection, const std::optional<DiscoveryLimit>& limit, const DiscoverySetup& setup) {
  const std::optional<TargetFilter> filter = build_target_filter(selection);
  // Points into the local optional, which has to stay alive and unchanged through both walks
  // because the filter lambda captures this pointer.
  const TargetFilter* filter_ptr = filter ? &*filter : nullptr;
  const auto explicit_keys = explicit_file_keys(selection);
  // The first walk gets the excludes alone; the include globs are left to the second walk.
  auto excludes = build_override_matcher({}, selection.excludes);
  if (!excludes) {
    return std::unexpected(std::move(excludes).error());
  }
  // Ordered by path component and keyed by path, so a file met in both walks is listed once and
  // the result does not depend on walk order.
  std::map<std::string, bool, PathComponentLess> files;
  Collector collector{limit, explicit_keys, files, std::nullopt};
  const std::string root = selection.root.empty() ? std::string(".") : selection.root;

  platform::WalkOptions first;
  first.standard_rules(true);
  first.global_excludes_file = setup.global_excludes_file;
  first.on_skipped_input = setup.on_skipped_input;
  first.overrides = &*excludes;
  first.filter = [filter_ptr](const platform::WalkEntry& entry) { return discovery_entry_filter(entry, filter_ptr); };
  if (auto walked = run_walk(root, first, collector); !walked) {
    return std::unexpected(std::move(walked).error());
  }
  if (!selection.includes.empty()) {
    auto includes = build_override_matcher(selection.includes, selection.excludes);
    if (!includes) {
      return std::unexpected(std::move(includes).error());
    }
    platform::WalkOptions second;
    // With the standard rules off, included files that those rules held back in the first walk can
    // be added. The excludes and the key filter still apply.
    second.standard_rules(false);
    second.overrides = &*includes;
    second.filter = first.filter;
    if (auto walked = run_walk(root, second, collector); !walked) {
      return std::unexpected(std::move(walked).error());
    }
  }
  std::vector<DiscoveredFile> out;
  out.reserve(files.size());
  for (auto& [path, is_python] : files) {
    out.push_back(DiscoveredFile{path, is_python});
  }
  return out;
}

}  // namespace zorbek::cli::target
