/*
 * Compares and normalizes paths purely as text, so symbolic links are not resolved. Both public
 * functions split a path into components, work on that list and join what remains with single
 * slashes.
 */
#include "cli/run/workspace_paths.hpp"

#include <vector>

#include "util/path.hpp"

namespace zorbek::cli::run {
namespace {

constexpr std::string_view k_root = "/";

// The components as described in the header; the views point into `path`.
std::vector<std::string_view> components_of(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) {
    out.push_back(k_root);
  }
  bool first = true;
  for (const std::string_view part : util::path_components(path, util::PathSeparators::Slash)) {
    if (part.empty()) {
      continue;
    }
    // A "." survives only as the first component of a relative path: "./a" keeps it, "a/./b" and
    // "/./a" lose it.
    if (part == "." && !(first && out.empty())) {
      first = false;
      continue;
    }
    first = false;
    out.push_back(part);
  }
  return out;
}

std::string join_components(const std::vector<std::string_view>& parts, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < parts.size(); ++i) {
    // The root component is itself a slash, so "/" and "a" join to "/a", not "//a".
    if (!out.empty() && out != k_root) {
      out += '/';
    }
    out += parts[i];
  }
  return out;
}

}  // namespace

std::optional<std::string> relative_path_under(std::string_view path, std::string_view base) {
  const std::vector<std::string_view> path_parts = components_of(path);
  const std::vector<std::string_view> base_parts = components_of(base);
  if (path_parts.size() < base_parts.size()) {
    return std::nullopt;
  }
  // Whole components are compared, so "/ab" is not under "/a"; equal paths give an empty string,
  // not nullopt.
  for (std::size_t i = 0; i < base_parts.size(); ++i) {
    if (path_parts[i] != base_parts[i]) {
      return std::nullopt;
    }
  }
  return join_components(path_parts, base_parts.size());
}

std::string normalize_path_lexically(std::string_view path) {
  std::vector<std::string_view> kept;
  for (const std::string_view part : components_of(path)) {
    if (part == ".") {
      continue;
    }
    if (part == "..") {
      // Root is never popped, so "/a/../../b" becomes "/b".
      if (!kept.empty() && kept.back() != k_root) {
        kept.pop_back();
      }
      continue;
    }
    kept.push_back(part);
  }
  return join_components(kept, 0);
}

}  // namespace zorbek::cli::run
