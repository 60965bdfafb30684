#pragma once
// The one UTF-8 module of the program: validity checks that follow the table
// of well-formed byte sequences (no overlong forms, no surrogates, nothing
// above U+10FFFF), scalar decoding and encoding, lossy decoding, and Unicode
// White_Space trimming and splitting. Every layer uses these; scanners with
// their own hot loops (the JSON reader, the Python tokenizer) step through
// text with the inline `check_utf8_sequence`.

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

// What the bytes that start at one position of a text form.
enum class Utf8SequenceKind : std::uint8_t {
  Complete,   // a well-formed sequence
  IllFormed,  // a maximal invalid subpart
  Truncated,  // a possible prefix cut off by the end of the text
};

struct Utf8Sequence {
  Utf8SequenceKind kind = Utf8SequenceKind::Complete;
  std::uint8_t length = 0;  // Complete: bytes of the sequence; IllFormed: bytes of the
                            // invalid subpart (>= 1); Truncated: bytes up to the end
};

// The first ill-formed sequence of a text.
struct Utf8Fault {
  std::size_t index = 0;              // byte offset where the fault starts
  std::optional<std::size_t> length;  // bytes of the maximal invalid subpart;
                                      // nullopt when the text ends inside a sequence
};

// Checks the bytes at `text[at]` (at < text.size()) against the table of
// well-formed byte sequences: the second byte's range depends on the lead
// byte. Inline so that scanners pay no call per character.
[[nodiscard]] inline Utf8Sequence check_utf8_sequence(std::string_view text, std::size_t at) noexcept;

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

inline Utf8Sequence check_utf8_sequence(std::string_view text, std::size_t at) noexcept {
  const auto b0 = static_cast<unsigned char>(text[at]);
  if (b0 < 0x80) {
    return {Utf8SequenceKind::Complete, 1};
  }
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    hi = b0 == 0xED ? 0x9F : 0xBF;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    lo = b0 == 0xF0 ? 0x90 : 0x80;  // no overlong forms
    hi = b0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
  } else {
    return {Utf8SequenceKind::IllFormed, 1};
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (at + k >= text.size()) {
      return {Utf8SequenceKind::Truncated, static_cast<std::uint8_t>(k)};
    }
    const auto b = static_cast<unsigned char>(text[at + k]);
    if (b < lo || b > hi) {
      return {Utf8SequenceKind::IllFormed, static_cast<std::uint8_t>(k)};
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return {Utf8SequenceKind::Complete, static_cast<std::uint8_t>(need + 1)};
}

}  // namespace zorbek::util
