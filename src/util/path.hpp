#pragma once
// Paths as texts of separated components: the one splitter, the
// component-by-component orders, and the lexical rules on path texts. Pure
// functions on texts; nothing here touches the disk or folds case.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>

namespace zorbek::util {

// Which bytes end a component. Paths are '/'-separated; a few readers also
// take '\' for a separator, as in paths typed on Windows.
enum class PathSeparators : std::uint8_t { Slash, SlashOrBackslash };

// The components of a path between separators, empty ones included: "a//b/"
// gives "a", "", "b", "", and "" gives one empty component. The views point
// into the path, which must outlive the range. No allocation.
class PathComponents {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const noexcept { return part_; }
    Iterator& operator++() noexcept;
    Iterator operator++(int) noexcept {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const noexcept { return start_ == other.start_; }

   private:
    friend class PathComponents;
    Iterator(std::string_view path, PathSeparators separators, std::size_t start) noexcept;

    std::string_view path_;
    PathSeparators separators_ = PathSeparators::Slash;
    std::size_t start_ = std::string_view::npos;  // npos past the last component
    std::size_t end_ = 0;                         // the separator after the component, or npos
    std::string_view part_;
  };

  PathComponents(std::string_view path, PathSeparators separators) noexcept : path_(path), separators_(separators) {}
  [[nodiscard]] Iterator begin() const noexcept { return Iterator(path_, separators_, 0); }
  [[nodiscard]] Iterator end() const noexcept { return Iterator(); }

 private:
  std::string_view path_;
  PathSeparators separators_;
};

[[nodiscard]] inline PathComponents path_components(std::string_view path, PathSeparators separators) noexcept {
  return PathComponents(path, separators);
}

// Component by component, each component compared as bytes, so a strict
// component prefix sorts first: "pkg/mod.py" before "pkg.py", "a/b" before
// "a-b". Paths whose components are equal are equal ("a\b" and "a/b" under
// SlashOrBackslash).
[[nodiscard]] std::strong_ordering compare_path_components(std::string_view a, std::string_view b,
                                                           PathSeparators separators) noexcept;

// The order of copy manifests: components split at '/' or '\', empty and "."
// components ignored, each component compared as bytes, a proper component
// prefix first. Exact: no case folding.
[[nodiscard]] std::strong_ordering manifest_path_order(std::string_view a, std::string_view b) noexcept;

// The path key of a text: every '\' replaced by '/'.
[[nodiscard]] std::string normalize_slash_path(std::string_view text);

// True when `source` is empty, names `path` itself, or is a whole-component
// prefix of it (src contains src/a.py, not srcx/a.py), '\' counting as '/'.
[[nodiscard]] bool path_within_source_root(std::string_view path, std::string_view source);

// True when the final component's extension (after its last '.', a leading '.'
// starting none) is "py" in any ASCII case. Empty paths and paths ending in a
// ".." component are not Python paths.
[[nodiscard]] bool is_python_path(std::string_view path);

inline PathComponents::Iterator::Iterator(std::string_view path, PathSeparators separators, std::size_t start) noexcept
    : path_(path), separators_(separators), start_(start) {
  end_ = separators_ == PathSeparators::Slash ? path_.find('/', start_) : path_.find_first_of("/\\", start_);
  part_ = path_.substr(start_, end_ == std::string_view::npos ? std::string_view::npos : end_ - start_);
}

inline PathComponents::Iterator& PathComponents::Iterator::operator++() noexcept {
  if (end_ == std::string_view::npos) {
    *this = Iterator();
  } else {
    *this = Iterator(path_, separators_, end_ + 1);
  }
  return *this;
}

}  // namespace zorbek::util
