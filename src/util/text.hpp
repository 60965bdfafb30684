#pragma once
// Small text helpers that several layers need once: ASCII case folding, the
// join of a list with a separator, and a reader of NUL-terminated fields.
//
// Case folding here is ASCII only and never reads the C locale: bytes outside
// A-Z (UTF-8 sequences included) pass through unchanged.

#include <cstddef>
#include <ranges>
#include <string>
#include <string_view>

namespace zorbek::util {

// `c` with A-Z mapped to a-z; every other byte unchanged.
[[nodiscard]] constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z mapped to a-z.
[[nodiscard]] std::string ascii_lower(std::string_view text);

// True when `a` and `b` are equal once A-Z is folded to a-z.
[[nodiscard]] bool equals_ascii_ignoring_case(std::string_view a, std::string_view b) noexcept;

// The items of `parts` with `separator` between each two; empty for no items.
// An item is anything a string_view is made from.
template <std::ranges::input_range R>
[[nodiscard]] std::string join(const R& parts, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const auto& part : parts) {
    if (!first) {
      out += separator;
    }
    first = false;
    out += std::string_view(part);
  }
  return out;
}

// One field read by `NulFields::next`: its text, and whether a NUL ended it
// (false for a last field that ran to the end of the input).
struct NulField {
  std::string_view text;
  bool terminated = false;
};

// Reads NUL-terminated fields (Git's -z output) off the front of a text.
// The fields view the text given at construction, which must outlive them.
class NulFields {
 public:
  explicit NulFields(std::string_view text) noexcept : rest_(text) {}

  // True when nothing is left to read.
  [[nodiscard]] bool empty() const noexcept { return rest_.empty(); }
  // The text up to the next NUL (which is consumed), or the rest when no NUL
  // remains; an empty unterminated field once the input is used up.
  [[nodiscard]] NulField next() noexcept;

 private:
  std::string_view rest_;
};

}  // namespace zorbek::util
