/*
 * Resolves the fingerprint options of a configuration to a list of paths with content digests, and
 * checks a recorded list against a directory. Include globs go first: one walk of the root
 * collects the files they match, without digests. Explicit files are then normalized and hashed at
 * once into the same ordered map, so a file named both ways appears once. The digests still
 * missing are computed when the map is written out, which makes the result independent of option
 * order. The first failure ends the resolution, and its kind tells whether an include or an
 * explicit file caused it.
 */
#include "cli/target/fingerprint_inputs.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "cli/target/paths.hpp"
#include "core/operators.hpp"
#include "core/run_config_rules.hpp"
#include "platform/fd/rooted_file.hpp"
#include "platform/walk/ignore.hpp"
#include "platform/walk/walker.hpp"
#include "util/hex.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::target {
namespace {

using Kind = FingerprintInputError::Kind;

FingerprintInputError error_of(Kind kind, std::string detail) { return FingerprintInputError{kind, std::move(detail)}; }

// One accepted include with what the walk learned about it. The walk sets `matched` at the first
// hit and keeps in `pending` only the first reason a hit could not be taken; both are judged after
// the walk.
struct Include {
  std::string pattern;
  GlobMatcher matcher;
  bool matched = false;
  std::optional<std::string> pending;
};

// Explicit entries carry their digest; include entries are hashed at output.
using SelectionMap = std::map<std::string, std::optional<util::Digest32>, PathComponentLess>;

// Compares whole components, so "a/../b" is caught while "a..b" passes.
bool has_dot_dot_component(std::string_view text) {
  const util::PathComponents parts = util::path_components(text, util::PathSeparators::Slash);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// The checks for '/', ':' and ".." run on the slash-normalized copy, so a backslash spelling is
// refused like its slash form.
bool include_path_refused(std::string_view pattern) {
  const std::string slashed = normalize_slash_path(pattern);
  return pattern.find('\0') != std::string_view::npos || slashed.starts_with('/') ||
         slashed.find(':') != std::string::npos || has_dot_dot_component(slashed);
}

// Drops one prefix only: "././a" becomes "./a". The walk's whitelist and the matcher both take
// their pattern through here, so they compile the same text.
std::string_view without_dot_slash(std::string_view pattern) {
  return pattern.starts_with("./") ? pattern.substr(2) : pattern;
}

// Hashing under the root; the root descriptor is opened once per resolution.
class RootHasher {
 public:
  // A failed open is kept, not reported here; it surfaces at the first `hash` call. A resolution
  // that selects nothing therefore succeeds without it.
  explicit RootHasher(const std::string& root) : root_(platform::open_directory(root)) {}
  // nullopt digest: nothing at the path; error: the failure's text.
  std::expected<std::optional<util::Digest32>, std::string> hash(const std::string& path) const {
    if (!root_) {
      return std::unexpected("cannot open root: " + root_.error().message);
    }
    auto digest = platform::hash_file_at(root_->get(), path);
    if (digest) {
      return std::optional<util::Digest32>(*digest);
    }
    // Absence is kept apart from failure because the callers word it differently: an explicit file
    // gives FileNotFound, an include hit that is gone by now gives IncludeUnsupportedFile.
    if (digest.error().kind == platform::RootedFileError::Kind::not_found) {
      return std::optional<util::Digest32>();
    }
    return std::unexpected(digest.error().message);
  }

 private:
  std::expected<platform::UniqueFd, platform::RootedFileError> root_;
};

// Walks the tree once for all includes and adds each usable hit to `selected` without a digest.
// Hits that cannot be taken do not stop the walk.
FingerprintResult<void> walk_includes(const std::string& root, std::vector<Include>& includes, SelectionMap& selected) {
  platform::OverrideGlobs whitelist;
  for (const auto& include : includes) {
    // A "!" pattern stays out of the whitelist. Its matcher never matches either, so such an
    // include ends as IncludeUnmatched.
    if (!include.pattern.starts_with('!')) {
      if (auto added = whitelist.add(without_dot_slash(include.pattern)); !added) {
        return std::unexpected(error_of(Kind::IncludeInvalidGlob, added.error().message));
      }
    }
  }
  platform::WalkOptions options;
  options.standard_rules(false);
  // The options hold a pointer to the local whitelist, which must stay alive until `walk_tree`
  // returns. When only "!" patterns were given there is no override at all.
  options.overrides = whitelist.empty() ? nullptr : &whitelist;
  const platform::WalkVisitor visit = [&](const platform::WalkEntry& entry) {
    if (entry.depth == 0) {
      return platform::WalkStep::next;
    }
    const bool is_directory = entry.kind == platform::EntryKind::directory;
    std::vector<Include*> matching;
    for (auto& include : includes) {
      if (include.matcher.matches(entry.relative, is_directory)) {
        matching.push_back(&include);
      }
    }
    if (matching.empty()) {
      return platform::WalkStep::next;
    }
    // Charges the problem to each include that matched this entry, keeping an earlier reason if
    // there is one.
    const auto record = [&](std::string detail) {
      for (Include* include : matching) {
        if (!include->pending) {
          include->pending = detail;
        }
      }
    };
    for (Include* include : matching) {
      include->matched = true;
    }
    const std::string relative(entry.relative);
    if (util::find_utf8_fault(relative)) {
      record("selected path must be valid UTF-8");
    } else if (relative.find('\\') != std::string::npos) {
      record("selected path cannot be represented portably: " + relative);
    } else if (is_directory || entry.kind == platform::EntryKind::symlink) {
      // A glob that hits a directory or a symlink fails with that path as its detail, even if it
      // also matches regular files.
      record(relative);
    } else {
      // Overlapping globs may reach the same file; the second insertion changes nothing.
      selected.try_emplace(relative, std::nullopt);
    }
    return platform::WalkStep::next;
  };
  auto walked = platform::walk_tree(root, options, visit);
  if (!walked) {
    return std::unexpected(error_of(Kind::IncludeUnsupportedFile, walked.error().message));
  }
  // Failures are reported in the order the includes were given, not the order the walk met them.
  // For one include, a hit that could not be taken comes before "unmatched".
  for (const auto& include : includes) {
    if (include.pending) {
      return std::unexpected(error_of(Kind::IncludeUnsupportedFile, *include.pending));
    }
    if (!include.matched) {
      return std::unexpected(error_of(Kind::IncludeUnmatched, include.pattern));
    }
  }
  return {};
}

}  // namespace

std::string_view FingerprintInputError::code() const {
  switch (kind) {
    case Kind::IncludeInvalidGlob: return "fingerprint.include.invalid_glob";
    case Kind::IncludeUnmatched: return "fingerprint.include.unmatched";
    case Kind::IncludeUnsupportedFile: return "fingerprint.include.unsupported_file";
    case Kind::FileInvalidPath: return "fingerprint.file.invalid_path";
    case Kind::FileNotFound: return "fingerprint.file.not_found";
    case Kind::FileUnsupportedFile: return "fingerprint.file.unsupported_file";
  }
  // Reached only by a value outside the enumerators, since each of them has its case above.
  return "fingerprint";
}

std::string FingerprintInputError::display() const { return std::string(code()) + ": " + detail; }

bool GlobMatcher::matches(std::string_view path, bool is_directory) const {
  return rule_ && !rule_->negated() && rule_->matches(path, is_directory);
}

std::expected<GlobMatcher, std::string> build_glob_matcher(std::string_view pattern) {
  auto rule = platform::compile_gitignore_line(without_dot_slash(pattern), platform::UnclosedClass::literal);
  if (!rule) {
    return std::unexpected(rule.error().message);
  }
  return GlobMatcher(std::move(*rule));
}

FingerprintResult<std::string> normalize_fingerprint_file_path(std::string_view text) {
  const std::string slashed = normalize_slash_path(text);
  const auto refuse = [&] { return std::unexpected(error_of(Kind::FileInvalidPath, std::string(text))); };
  if (text.empty() || text.find('\0') != std::string_view::npos || slashed.starts_with('/') ||
      slashed.find(':') != std::string::npos || has_dot_dot_component(slashed)) {
    return refuse();
  }
  // Rebuilds the path from its kept components: "./pkg//a.py" becomes "pkg/a.py". A text such as
  // "./." leaves nothing and is refused below.
  std::string out;
  for (const std::string_view part : util::path_components(slashed, util::PathSeparators::Slash)) {
    if (!part.empty() && part != ".") {
      if (!out.empty()) {
        out.push_back('/');
      }
      out.append(part);
    }
  }
  if (out.empty()) {
    return refuse();
  }
  return out;
}

FingerprintResult<std::vector<FingerprintInputFile>> collect_fingerprint_inputs(
    const std::string& root, const std::vector<std::string>& includes, const std::vector<std::string>& files) {
  std::vector<Include> kept;
  // A refused pattern ends the compilation but waits here while the patterns before it are walked,
  // so an earlier include's failure is reported first. With "a.py" then "../b", an unmatched
  // "a.py" wins; otherwise "../b" is reported. If the first pattern is refused, no walk takes
  // place.
  std::optional<FingerprintInputError> held_back;
  for (const auto& pattern : includes) {
    if (include_path_refused(pattern)) {
      held_back = error_of(Kind::IncludeInvalidGlob, pattern);
      break;
    }
    auto matcher = build_glob_matcher(pattern);
    if (!matcher) {
      held_back = error_of(Kind::IncludeInvalidGlob, matcher.error());
      break;
    }
    kept.push_back(Include{pattern, std::move(*matcher)});
  }
  if (held_back && kept.empty()) {
    return std::unexpected(*held_back);
  }
  SelectionMap selected;
  if (!kept.empty()) {
    if (auto walked = walk_includes(root, kept, selected); !walked) {
      return std::unexpected(std::move(walked).error());
    }
  }
  if (held_back) {
    return std::unexpected(*held_back);
  }
  const RootHasher hasher(root);
  for (const auto& file : files) {
    auto normalized = normalize_fingerprint_file_path(file);
    if (!normalized) {
      return std::unexpected(std::move(normalized).error());
    }
    auto digest = hasher.hash(*normalized);
    if (!digest) {
      return std::unexpected(error_of(Kind::FileUnsupportedFile, *normalized + ": " + digest.error()));
    }
    if (!*digest) {
      return std::unexpected(error_of(Kind::FileNotFound, file));
    }
    // Overwrites the entry an include may have left without a digest, so the output loop does not
    // hash this file again.
    selected.insert_or_assign(std::move(*normalized), **digest);
  }
  std::vector<FingerprintInputFile> out;
  out.reserve(selected.size());
  for (const auto& [path, known] : selected) {
    util::Digest32 digest{};
    if (known) {
      digest = *known;
    } else {
      auto hashed = hasher.hash(path);
      if (!hashed) {
        return std::unexpected(error_of(Kind::IncludeUnsupportedFile, path + ": " + hashed.error()));
      }
      if (!*hashed) {
        return std::unexpected(error_of(Kind::IncludeUnsupportedFile, path + ": not found"));
      }
      digest = **hashed;
    }
    out.push_back(FingerprintInputFile{path, util::to_hex(digest)});
  }
  return out;
}

FingerprintResult<std::vector<FingerprintInputFile>> resolve_fingerprint_inputs(
    const core::RunConfig& config, const HierarchyInputLister& hierarchy_inputs) {
  std::vector<std::string> files = config.fingerprint_files;
  if (core::operator_set_contains(config.operators, core::MutationOperator::exception_hierarchy)) {
    auto listed = hierarchy_inputs(config);
    if (!listed) {
      return std::unexpected(error_of(Kind::IncludeUnsupportedFile, listed.error()));
    }
    files.insert(files.end(), listed->begin(), listed->end());
    // Merges the two lists into one without repeats: "b.py", "a.py" plus a listed "a.py" gives
    // "a.py", "b.py". Without the operator the configured files pass through as they stand.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
  }
  return collect_fingerprint_inputs(config.root, config.fingerprint_includes, files);
}

FingerprintResult<FingerprintComparison> compare_fingerprint_inputs_at(const core::RunConfig& config,
                                                                       const std::string& directory,
                                                                       const HierarchyInputLister& hierarchy_inputs) {
  // Works on a copy because the caller's configuration still supplies the recorded list. A failed
  // resolution is returned as an error, not as `differ`.
  core::RunConfig copy = config;
  copy.root = directory;
  copy.selection.root = directory;
  auto resolved = resolve_fingerprint_inputs(copy, hierarchy_inputs);
  if (!resolved) {
    return std::unexpected(std::move(resolved).error());
  }
  const auto& recorded = config.fingerprint_inputs;
  // The loop below indexes both lists by the same position, so their sizes must agree first. It
  // also expects the recorded list in the resolver's path order; the same files in another order
  // compare as different.
  if (resolved->size() != recorded.size()) {
    return FingerprintComparison::differ;
  }
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    if (!core::paths_equal((*resolved)[i].path, normalize_slash_path(recorded[i].path)) ||
        (*resolved)[i].hash != recorded[i].hash) {
      return FingerprintComparison::differ;
    }
  }
  return FingerprintComparison::equal;
}

}  // namespace zorbek::cli::target
