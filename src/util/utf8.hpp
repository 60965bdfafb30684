#pragma once
// The one UTF-8 module of the program: validity checks that follow the table
// of well-formed byte sequences (no overlong forms, no surrogates, nothing
// above U+10FFFF), scalar decoding and encoding, lossy decoding, and Unicode
// White_Space trimming and splitting. Every layer uses these.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::util {

struct Utf8Scalar {
  char32_t value = 0;
  std::uint8_t length = 0;  // 1 to 4 bytes
};

// The first ill-formed sequence of a text.
struct Utf8Fault {
  std::size_t index = 0;              // byte offset where the fault starts
  std::optional<std::size_t> length;  // bytes of the maximal invalid subpart;
                                      // nullopt when the text ends inside a sequence
};

// Decodes the scalar value at the start of `text`; nullopt for an empty text
// or an ill-formed sequence.
[[nodiscard]] std::optional<Utf8Scalar> decode_utf8_scalar(std::string_view text) noexcept;

// nullopt when `text` is valid UTF-8.
[[nodiscard]] std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept;

[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// `text` with every maximal invalid subpart replaced by one U+FFFD (a text
// that ends inside a sequence gets one U+FFFD for that tail).
[[nodiscard]] std::string decode_utf8_lossy(std::string_view text);

// Unicode White_Space property.
[[nodiscard]] bool is_unicode_white_space(char32_t c) noexcept;

// `text` without leading and trailing White_Space (valid UTF-8 expected;
// trimming stops at an ill-formed sequence).
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text) noexcept;

// The non-empty pieces of `text` between runs of White_Space; ill-formed
// sequences are never taken for White_Space.
[[nodiscard]] std::vector<std::string_view> split_unicode_white_space(std::string_view text);

// Appends the UTF-8 form of scalar value `c`.
void append_utf8(std::string& out, char32_t c);

}  // namespace zorbek::util
