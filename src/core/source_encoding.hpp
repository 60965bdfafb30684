#pragma once
// Decoding of Python sources: the UTF-8 byte-order mark, the coding
// declaration of the first two lines, the three supported codecs (UTF-8,
// ASCII, Latin-1), the mapping of original byte offsets to offsets of the
// decoded text, the check and encoding of a mutation's text for writing it
// back, and the rule for normalized root-relative paths. Pure functions.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek::core {

enum class SourceEncoding : std::uint8_t { Utf8, Ascii, Latin1 };

// A successful decoding. For Utf8 and Ascii the text borrows the input (a
// byte-order mark stays at its start); for Latin1 it is a new transcoded text.
struct DecodedSource {
  // Original offsets of the bytes that became two bytes of text (Latin-1
  // bytes 0x80 to 0xFF), ascending; empty for the other codecs.
  std::vector<std::uint64_t> offsets;
  std::string_view text;
  std::uint64_t original_len = 0;
  SourceEncoding encoding = SourceEncoding::Utf8;
  std::string owned_text;  // backing store of `text` for Latin1

  DecodedSource() = default;
  DecodedSource(const DecodedSource& other) { *this = other; }
  DecodedSource& operator=(const DecodedSource& other);
  DecodedSource(DecodedSource&& other) noexcept { *this = std::move(other); }
  DecodedSource& operator=(DecodedSource&& other) noexcept;
};

struct SourceDecodeError {
  enum class Kind : std::uint8_t {
    ImplicitUtf8,  // no declaration, and the implicit UTF-8 decoding failed
    Encoding,      // a declaration was found, or the source's codec refused a mutation text
  };
  Kind kind = Kind::Encoding;
  std::string encoding;  // the label: declared name as written, "utf-8 (default)", "ascii", "latin-1"
  std::string reason;
  bool operator==(const SourceDecodeError&) const = default;
};

// "source encoding '{encoding}': {reason}".
std::string source_decode_error_display(const SourceDecodeError& error);

// Finds the codec and decodes the whole input, the mark included.
[[nodiscard]] std::expected<DecodedSource, SourceDecodeError> decode_python_source(std::string_view bytes);

// The declared coding name of the first two lines, as written; nullopt when
// there is none. The search starts after a byte-order mark.
std::optional<std::string_view> find_coding_declaration(std::string_view bytes);

// The offset in `decoded.text` of an original byte offset; nullopt beyond the
// end or inside a character.
std::optional<std::uint64_t> decoded_offset(const DecodedSource& decoded, std::uint64_t offset);

// The bytes to write into a source of `encoding` for a UTF-8 mutation text.
[[nodiscard]] std::expected<std::string, SourceDecodeError> check_mutation_text_encoding(SourceEncoding encoding,
                                                                                         std::string_view text);

// Not empty; no NUL, backslash or ':'; every '/'-separated component is
// non-empty and neither "." nor "..".
bool is_normalized_relative_path(std::string_view path);

}  // namespace zorbek::core
