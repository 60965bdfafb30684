/*
 * Orders and tests paths as text. compare_path_components walks the bytes once and ranks a
 * separator below every other byte. manifest_path_order uses that walk when both paths are already
 * in plain form, and otherwise steps two OrderedComponents side by side, which drop empty and "."
 * parts. The two routes must agree on plain paths, or sorting a mixed list would be inconsistent.
 */
#include "util/path.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace zorbek::util {
namespace {

// The components that take part in the order: empty and "." ones skipped.
class OrderedComponents {
 public:
  explicit OrderedComponents(std::string_view path)
      : parts_(path_components(path, PathSeparators::SlashOrBackslash)), at_(parts_.begin()) {
    skip();
  }
  [[nodiscard]] bool done() const { return at_ == parts_.end(); }
  [[nodiscard]] std::string_view current() const { return *at_; }
  // Call only while done() is false: stepping the end iterator takes a substr past an empty text,
  // and that throw ends the program because operator++ is noexcept.
  void next() {
    ++at_;
    skip();
  }

 private:
  void skip() {
    while (at_ != parts_.end() && ((*at_).empty() || *at_ == ".")) {
      ++at_;
    }
  }
  // Declared before at_, whose initializer calls parts_.begin().
  PathComponents parts_;
  PathComponents::Iterator at_;
};

}  // namespace

std::strong_ordering compare_path_components(std::string_view a, std::string_view b,
                                             PathSeparators separators) noexcept {
  // Comparing component by component is comparing the bytes with every
  // separator ranked below all other bytes: one pass, no splitting.
  const auto rank = [separators](char c) {
    if (c == '/' || (c == '\\' && separators == PathSeparators::SlashOrBackslash)) {
      return -1;
    }
    // Without the unsigned cast, bytes from 0x80 up could turn negative and no longer sort after
    // the separators.
    return static_cast<int>(static_cast<unsigned char>(c));
  };
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) {
      continue;
    }
    // '/' and '\' differ as bytes but may tie in rank, and then the walk goes on.
    if (const int x = rank(a[i]), y = rank(b[i]); x != y) {
      return x <=> y;
    }
  }
  return a.size() <=> b.size();
}

namespace {

// A path whose components are exactly its '/'-separated parts: no '\\', no
// empty and no "." component. Manifests and worker trees hold only such
// paths, and their order is a one-pass comparison.
bool plain_slash_path(std::string_view path) noexcept {
  bool component_start = true;
  for (std::size_t i = 0; i < path.size(); ++i) {
    const char c = path[i];
    if (c == '\\') {
      return false;
    }
    if (c == '/') {
      if (component_start) {
        return false;
      }
      component_start = true;
      continue;
    }
    if (component_start && c == '.' && (i + 1 == path.size() || path[i + 1] == '/')) {
      return false;
    }
    component_start = false;
  }
  // Still being at a component start means an empty path or a trailing '/', so "" and "a/" are not
  // plain.
  return !component_start;
}

}  // namespace

std::strong_ordering manifest_path_order(std::string_view a, std::string_view b) noexcept {
  // Both must be plain: "a//b" and "a/b" are equal in this order, yet the byte walk would rank '/'
  // below 'b' and put "a//b" first.
  if (plain_slash_path(a) && plain_slash_path(b)) {
    return compare_path_components(a, b, PathSeparators::Slash);
  }
  OrderedComponents left(a);
  OrderedComponents right(b);
  while (!left.done() && !right.done()) {
    if (const auto order = left.current().compare(right.current()); order != 0) {
      return order < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    left.next();
    right.next();
  }
  if (left.done() && right.done()) {
    return std::strong_ordering::equal;
  }
  return left.done() ? std::strong_ordering::less : std::strong_ordering::greater;
}

std::string normalize_slash_path(std::string_view text) {
  std::string key(text);
  for (char& c : key) {
    if (c == '\\') {
      c = '/';
    }
  }
  return key;
}

bool path_within_source_root(std::string_view path, std::string_view source) {
  if (source.empty()) {
    return true;
  }
  const std::string path_key = normalize_slash_path(path);
  const std::string source_key = normalize_slash_path(source);
  return path_key == source_key || (path_key.size() > source_key.size() && path_key.starts_with(source_key) &&
                                    path_key[source_key.size()] == '/');
}

bool is_python_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // A '.' three from the end, as in "a.py" with 4 - 1 = 3, leaves exactly two characters, so both
  // reads below stay in range.
  if (name == ".." || dot == std::string_view::npos || dot == 0 || name.size() - dot != 3) {
    return false;
  }
  return ascii_lower(name[dot + 1]) == 'p' && ascii_lower(name[dot + 2]) == 'y';
}

}  // namespace zorbek::util
