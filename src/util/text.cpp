/*
 * Folds ASCII case and cuts NUL-ended fields off the front of a view without copying.
 */
#include "util/text.hpp"

#include <algorithm>

namespace zorbek::util {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = ascii_lower(c);
  }
  return out;
}

bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) noexcept {
  // The size test comes first so that std::equal cannot read past b.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Always returns a field, so callers loop on empty(): "a\0b" gives "a" terminated, then "b"
// unterminated.
NulField NulFields::next() noexcept {
  const std::size_t nul = rest_.find('\0');
  if (nul == std::string_view::npos) {
    NulField field{rest_, false};
    rest_ = {};
    return field;
  }
  NulField field{rest_.substr(0, nul), true};
  rest_.remove_prefix(nul + 1);
  return field;
}

}  // namespace zorbek::util
