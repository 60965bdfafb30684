#include "util/path.hpp"

#include <algorithm>

namespace zorbek::util {

std::strong_ordering compare_path_components(std::string_view a, std::string_view b,
                                             PathSeparators separators) noexcept {
  // Comparing component by component is comparing the bytes with every
  // separator ranked below all other bytes: one pass, no splitting.
  const auto rank = [separators](char c) {
    if (c == '/' || (c == '\\' && separators == PathSeparators::SlashOrBackslash)) {
      return -1;
    }
    return static_cast<int>(static_cast<unsigned char>(c));
  };
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    if (a[i] == b[i]) {
      continue;
    }
    if (const int x = rank(a[i]), y = rank(b[i]); x != y) {
      return x <=> y;
    }
  }
  return a.size() <=> b.size();
}

}  // namespace zorbek::util
