/*
 * Resolves a selection against the discovered files into one target per file, in path order.
 * Source roots are made root-relative first, because file, line and symbol lookups all depend on
 * them. Targets then gather in one map, from source roots, files, lines and symbols in turn, so
 * several requests for a file share an entry. The first request that cannot be resolved ends the
 * work with its error; merging and removing duplicates come last.
 */
#include "cli/target/resolve.hpp"

#include <algorithm>

#include "util/expected.hpp"

namespace zorbek::cli::target {
namespace {

using TargetMap = std::map<std::string, ResolvedTarget, PathComponentLess>;

// Finds or creates the entry for a path, so that repeated requests add to one target; path is
// filled in only on creation.
ResolvedTarget& target_for(TargetMap& targets, const std::string& path) {
  auto [it, inserted] = targets.try_emplace(path);
  if (inserted) {
    it->second.path = path;
  }
  return it->second;
}

// The first discovered module file for `module` under the source roots:
// each root tries M.py, then M/__init__.py, before the next root.
TargetResult<std::string> find_module(const PythonFileMap& files, const std::vector<std::string>& source_roots,
                                      const std::string& module) {
  std::string module_path = module;
  std::replace(module_path.begin(), module_path.end(), '.', '/');
  for (const auto& source : source_roots) {
    // An empty source root is the selection root itself and must not put a leading '/' on the
    // stem. Module a.b under src tries src/a/b.py, then src/a/b/__init__.py.
    const std::string stem = source.empty() ? module_path : source + "/" + module_path;
    for (const std::string& candidate : {stem + ".py", stem + "/__init__.py"}) {
      if (auto hit = lookup_python_file(files, candidate)) {
        return *hit;
      }
    }
  }
  return std::unexpected(TargetError{TargetError::Kind::UnresolvedModule, module});
}

}  // namespace

TargetResult<std::vector<std::string>> resolve_source_roots(const Selection& selection) {
  std::vector<std::string> roots;
  roots.reserve(selection.sources.size());
  for (const auto& source : selection.sources) {
    // Order is kept, since find_module searches the roots in this order and the first hit wins.
    ZORBEK_TRY_ASSIGN(std::string relative, target_root_relative_path(selection.root, source));
    roots.push_back(std::move(relative));
  }
  return roots;
}

TargetResult<std::string> resolve_file_target_path(std::string_view root, const std::vector<std::string>& source_roots,
                                                   std::string_view path) {
  ZORBEK_TRY_ASSIGN(std::string relative, target_root_relative_path(root, path));
  // With no source roots given, a file anywhere under the root is accepted.
  if (!source_roots.empty() && std::none_of(source_roots.begin(), source_roots.end(), [&](const std::string& source) {
        return path_within_source_root(relative, source);
      })) {
    return std::unexpected(TargetError{TargetError::Kind::OutsideSourceRoots, std::string(path)});
  }
  return relative;
}

TargetResult<std::string> lookup_python_file(const PythonFileMap& files, std::string_view path) {
  // Keys are slash-normalized but the value is the path as discovered, so callers get the name to
  // use on disk.
  const auto it = files.find(normalize_slash_path(path));
  if (it == files.end()) {
    return std::unexpected(TargetError{TargetError::Kind::NotPythonFile, std::string(path)});
  }
  return it->second;
}

void merge_line_ranges(std::vector<LineRange>& ranges) {
  std::stable_sort(ranges.begin(), ranges.end(), [](const LineRange& a, const LineRange& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<LineRange> merged;
  merged.reserve(ranges.size());
  for (const auto& range : ranges) {
    if (!merged.empty()) {
      LineRange& last = merged.back();
      // Adding one to UINT32_MAX would wrap to 0 and make a range that reaches the maximum look as
      // if it touched nothing after it.
      const std::uint32_t reach = last.end == UINT32_MAX ? UINT32_MAX : last.end + 1;
      if (reach >= range.start) {
        // The maximum matters when the later range lies inside the earlier one: {1,10} then {2,3}
        // must stay {1,10}.
        last.end = std::max(last.end, range.end);
        continue;
      }
    }
    merged.push_back(range);
  }
  ranges = std::move(merged);
}

TargetResult<std::vector<ResolvedTarget>> resolve_selection_targets(const Selection& selection,
                                                                    const std::vector<DiscoveredFile>& discovered) {
  ZORBEK_TRY_ASSIGN(const std::vector<std::string> source_roots, resolve_source_roots(selection));

  std::map<std::string, bool, PathComponentLess> files_on_disk;
  for (const auto& file : discovered) {
    // A discovered file that does not resolve under the root is left out without failing the
    // selection.
    if (auto relative = target_root_relative_path(selection.root, file.path)) {
      files_on_disk.try_emplace(std::move(*relative), file.is_python);
    }
  }
  PythonFileMap python_files;
  for (const auto& [path, is_python] : files_on_disk) {
    if (is_python) {
      // If two disk paths normalize to the same key, the first in path order keeps it.
      python_files.try_emplace(normalize_slash_path(path), path);
    }
  }

  TargetMap targets;
  if (!source_roots.empty()) {
    for (const auto& [path, is_python] : files_on_disk) {
      const bool inside = std::any_of(source_roots.begin(), source_roots.end(),
                                      [&](const std::string& source) { return path_within_source_root(path, source); });
      if (is_python && inside) {
        target_for(targets, path);
      }
    }
  }
  for (const auto& file : selection.files) {
    ZORBEK_TRY_ASSIGN(const std::string relative, resolve_file_target_path(selection.root, source_roots, file));
    ZORBEK_TRY_ASSIGN(const std::string found, lookup_python_file(python_files, relative));
    // Assigning a fresh target loses nothing, because line ranges and symbols are added only in
    // the later loops; naming a file twice is harmless too.
    target_for(targets, found) = ResolvedTarget{found, {}, {}};
  }
  for (const auto& line : selection.lines) {
    // Lines count from 1, so start 0 is invalid, as is a reversed range such as 5 to 3. The range
    // is checked before the path, so its error comes first.
    if (line.range.start == 0 || line.range.start > line.range.end) {
      return std::unexpected(TargetError{TargetError::Kind::InvalidLineRange, {}, line.range});
    }
    ZORBEK_TRY_ASSIGN(const std::string relative, resolve_file_target_path(selection.root, source_roots, line.path));
    ZORBEK_TRY_ASSIGN(const std::string found, lookup_python_file(python_files, relative));
    target_for(targets, found).line_ranges.push_back(line.range);
  }
  for (const auto& symbol : selection.symbols) {
    ZORBEK_TRY_ASSIGN(const std::string found, find_module(python_files, source_roots, symbol.module));
    target_for(targets, found).symbols.push_back(symbol.qualname);
  }

  std::vector<ResolvedTarget> out;
  out.reserve(targets.size());
  for (auto& [path, target] : targets) {
    merge_line_ranges(target.line_ranges);
    // Sorting brings equal names together, which std::unique needs, as it drops only adjacent
    // duplicates.
    std::sort(target.symbols.begin(), target.symbols.end());
    target.symbols.erase(std::unique(target.symbols.begin(), target.symbols.end()), target.symbols.end());
    out.push_back(std::move(target));
  }
  return out;
}

}  // namespace zorbek::cli::target
