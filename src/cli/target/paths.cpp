/*
 * Turns typed paths into root-relative ones by comparing and folding their segments as text, and
 * renders target errors for users. The only question put to the system is the current directory,
 * needed when an absolute path is measured against a relative root.
 */
#include "cli/target/paths.hpp"

#include <unistd.h>
#include <cerrno>

#include <fmt/format.h>
#include <vector>

namespace zorbek::cli::target {
namespace {

// Splits at '/' (after '\' became '/'), dropping empty and "." segments.
std::vector<std::string_view> segments(std::string_view text) {
  std::vector<std::string_view> out;
  for (const std::string_view part : util::path_components(text, util::PathSeparators::Slash)) {
    if (!part.empty() && part != ".") {
      out.push_back(part);
    }
  }
  return out;
}

std::string current_directory() {
  std::string buffer(4096, '\0');
  // ERANGE means the buffer is too short, so it doubles from 4096 to 8192 and so on; any other
  // error falls back to "/".
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return "/";
    }
    buffer.resize(buffer.size() * 2);
  }
  // Cuts the buffer at the terminating NUL, since the padding behind it would otherwise become
  // part of the path.
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return buffer;
}

}  // namespace

std::string line_range_record_text(const LineRange& range) {
  return fmt::format("LineRange {{ start: {}, end: {} }}", range.start, range.end);
}

std::string TargetError::display() const {
  switch (kind) {
    case Kind::PathEscapesRoot: return "target path escapes root: " + text;
    case Kind::OutsideSourceRoots: return "file is outside all source roots: " + text;
    case Kind::InvalidLineRange: return "invalid line range: " + line_range_record_text(range);
    case Kind::LineRangeBeyondFile: return "line range reaches beyond the end of its file: " + text;
    case Kind::NotPythonFile: return "target is missing or is not a Python file: " + text;
    case Kind::UnresolvedModule: return "symbol module cannot be resolved: " + text;
    case Kind::NoGitRepository: return "--changed requires a Git repository";
    case Kind::Git: return "Git target resolution failed: " + text;
    case Kind::Discovery: return "target discovery failed: " + text;
  }
  // Reached only if kind holds a value outside the enumerators; the switch has no default.
  return text;
}

TargetResult<std::string> target_root_relative_path(std::string_view root, std::string_view path) {
  const auto escapes = [&] {
    return std::unexpected(TargetError{TargetError::Kind::PathEscapesRoot, std::string(path)});
  };
  // The segments gathered below are views into this string, so it has to live until the result is
  // joined.
  const std::string slashed = normalize_slash_path(path);
  std::vector<std::string_view> rest;
  std::string absolute_root;
  if (slashed.starts_with('/')) {
    std::string_view root_text = root;
    const std::string root_slashed = normalize_slash_path(root_text);
    absolute_root = root_slashed.starts_with('/') ? root_slashed : current_directory() + "/" + root_slashed;
    const auto root_parts = segments(absolute_root);
    const auto path_parts = segments(slashed);
    // This length check keeps the loop below within path_parts. Whole segments are compared, so
    // /repo2/a.py is not under /repo.
    if (path_parts.size() < root_parts.size()) {
      return escapes();
    }
    for (std::size_t i = 0; i < root_parts.size(); ++i) {
      if (root_parts[i] != path_parts[i]) {
        return escapes();
      }
    }
    rest.assign(path_parts.begin() + static_cast<std::ptrdiff_t>(root_parts.size()), path_parts.end());
  } else {
    rest = segments(slashed);
  }
  std::vector<std::string_view> kept;
  for (const auto part : rest) {
    // With nothing left to remove, ".." would climb above the root: "pkg/../a.py" gives "a.py",
    // but "pkg/../../a.py" fails at the second "..".
    if (part == "..") {
      if (kept.empty()) {
        return escapes();
      }
      kept.pop_back();
    } else {
      kept.push_back(part);
    }
  }
  std::string out;
  for (const auto part : kept) {
    if (!out.empty()) {
      out.push_back('/');
    }
    out.append(part);
  }
  return out;
}

}  // namespace zorbek::cli::target
