#pragma once
// Lexical path operations the run shell shares with the workspace side:
// whether a path lies under a base directory, and normalization without the
// disk. Neither touches the file system or fails.
//
// A path is seen as its components: the root ("/") when it is absolute, then
// its names, "." kept only as the first component of a relative path, and
// "..". Repeated and trailing separators carry no component. Components are
// compared exactly, byte for byte: Linux names that differ in case are
// different names.

#include <optional>
#include <string>
#include <string_view>

namespace zorbek::cli::run {

// The path of `path` relative to `base` ("src/a.py" for "/p/src/a.py" under
// "/p"), or nothing when `path` is not under `base`. The empty text means
// `path` is `base` itself. Whole components are compared: "/projects" is
// not under "/proj".
[[nodiscard]] std::optional<std::string> relative_path_under(std::string_view path, std::string_view base);

// `path` with "." components dropped and each ".." taking away the component
// before it; a ".." with nothing (or only the root) before it is dropped.
// "/a/./b/../c" gives "/a/c", "../a" gives "a", "/.." gives "/".
[[nodiscard]] std::string normalize_path_lexically(std::string_view path);

}  // namespace zorbek::cli::run
