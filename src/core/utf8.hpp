#pragma once
// Small UTF-8 helpers of the core model: stepping through scalar values of
// text that is known or checked to be valid, and Unicode white space.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorbek::core {

struct Utf8Scalar {
  char32_t value = 0;
  std::uint8_t length = 0;  // 1 to 4 bytes
};

// Decodes the scalar value at the start of `text`; nullopt for an empty text
// or an ill-formed sequence (overlong forms, surrogates and values above
// U+10FFFF included).
std::optional<Utf8Scalar> decode_utf8_scalar(std::string_view text);

// The first ill-formed sequence of `text`.
struct Utf8Fault {
  std::size_t index = 0;          // byte offset where the fault starts
  std::optional<std::size_t> length;  // bytes of the maximal invalid subpart;
                                      // nullopt when the text ends inside a sequence
};

// nullopt when `text` is valid UTF-8.
std::optional<Utf8Fault> find_utf8_fault(std::string_view text);

// Unicode White_Space property.
bool is_unicode_white_space(char32_t c);

// `text` without leading and trailing White_Space (valid UTF-8 expected;
// stops trimming at an ill-formed byte).
std::string_view trim_unicode_white_space(std::string_view text);

void append_utf8(std::string& out, char32_t c);

}  // namespace zorbek::core
