#pragma once
// Target path rules: how a path the user typed becomes a root-relative path,
// how two paths are compared (path keys), and the error type of target
// selection. Pure functions on texts; nothing here touches the disk.
//
// Linux file systems are case-sensitive, so a path key only turns '\' into
// '/': two names that differ in case are two targets.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "cli/target/selection.hpp"
#include "util/path.hpp"

namespace zorbek::cli::target {

// The failure of every target-selection step; `display()` gives the text
// users see. `text` holds the path, module or detail the case carries.
struct TargetError {
  enum class Kind : std::uint8_t {
    PathEscapesRoot,
    OutsideSourceRoots,
    InvalidLineRange,
    LineRangeBeyondFile,
    NotPythonFile,
    UnresolvedModule,
    NoGitRepository,
    Git,
    Discovery,
  };
  Kind kind = Kind::Discovery;
  std::string text;
  LineRange range;  // InvalidLineRange and LineRangeBeyondFile only

  [[nodiscard]] std::string display() const;
  friend bool operator==(const TargetError&, const TargetError&) = default;
};

template <typename T>
using TargetResult = std::expected<T, TargetError>;

// `path` relative to `root`: '/'-joined normal components, "" for the root
// itself. An absolute path must lie under `root` (compared component by
// component); "." is dropped, ".." removes the last kept component. Fails
// with PathEscapesRoot carrying `path` as given.
[[nodiscard]] TargetResult<std::string> target_root_relative_path(std::string_view root, std::string_view path);

// The lexical path rules of targets.
using util::is_python_path;
using util::normalize_slash_path;
using util::path_within_source_root;

// Target path order: component by component, each compared as bytes, so a/b
// sorts before a-b, a.b and a.py. Only '/' separates: a '\' on disk is a byte
// of a name.
struct PathComponentLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const {
    return util::compare_path_components(a, b, util::PathSeparators::Slash) < 0;
  }
};

}  // namespace zorbek::cli::target
