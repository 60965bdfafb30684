/*
 * Decodes Python source bytes to UTF-8 text and turns mutation text back into the source's own
 * encoding. Decoding looks for a coding declaration, normalizes its name, picks a codec and then
 * checks or transcodes the whole input. UTF-8 and ASCII results are views of the caller's bytes,
 * which must outlive them, while Latin-1 builds a new string and records where it grew. That
 * record later lets an original byte offset be mapped into the decoded text. Failures come back as
 * values that carry an encoding label and a reason.
 */
#include "core/source_encoding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "util/path.hpp"
#include "util/utf8.hpp"

namespace zorbek::core {
namespace {

constexpr std::string_view k_bom = "\xEF\xBB\xBF";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\f'; }

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// One line of the declaration search, up to the first CR or LF.
struct LineSplit {
  std::string_view line;
  std::string_view rest;  // after the terminator (CR, LF or CR LF)
};

// Takes CR LF as one terminator, so "a\r\nb" gives "a" and "b" and not an empty line between them.
// Without a terminator the rest is empty, which a caller then sees as a blank line.
LineSplit split_line(std::string_view text) {
  const auto end = text.find_first_of("\r\n");
  if (end == std::string_view::npos) {
    return {text, {}};
  }
  std::size_t next = end + 1;
  if (text[end] == '\r' && next < text.size() && text[next] == '\n') {
    ++next;
  }
  return {text.substr(0, end), text.substr(next)};
}

enum class LineKind { Blank, Comment, Code };

// Searches a comment line from its "#" for "coding" followed by ':' or '='
// and a non-empty run of name characters.
std::optional<std::string_view> search_comment(std::string_view comment) {
  // A hit without a separator or a name does not end the search; it resumes one byte further on.
  // "# -*- coding: latin-1 -*-" yields "latin-1", and "encoding=utf-8" matches too, but "coding =
  // utf-8" does not, because the separator must follow the word directly.
  for (std::size_t at = comment.find("coding"); at != std::string_view::npos; at = comment.find("coding", at + 1)) {
    std::size_t i = at + 6;
    if (i >= comment.size() || (comment[i] != ':' && comment[i] != '=')) {
      continue;
    }
    ++i;
    while (i < comment.size() && (comment[i] == ' ' || comment[i] == '\t')) {
      ++i;
    }
    std::size_t end = i;
    while (end < comment.size() && is_name_char(comment[end])) {
      ++end;
    }
    if (end > i) {
      return comment.substr(i, end - i);
    }
  }
  return std::nullopt;
}

// Writes `declared` only for a comment line, so blank and code lines leave the caller's value as
// it was.
LineKind classify(std::string_view line, std::optional<std::string_view>& declared) {
  std::size_t i = 0;
  while (i < line.size() && is_blank(line[i])) {
    ++i;
  }
  if (i == line.size()) {
    return LineKind::Blank;
  }
  if (line[i] != '#') {
    return LineKind::Code;
  }
  declared = search_comment(line.substr(i));
  return LineKind::Comment;
}

// Lowercases ASCII letters and turns '_' into '-', so "ISO_8859_1" becomes "iso-8859-1". The name
// tables below are compared exactly and therefore must hold this form.
std::string normalize_codec_name(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    } else if (c == '_') {
      c = '-';
    }
  }
  return out;
}

constexpr std::array<std::string_view, 9> k_latin1_names{"l1",     "latin",     "latin1",     "latin-1",    "cp819",
                                                         "ibm819", "iso8859-1", "iso-8859-1", "iso-latin-1"};
// The trailing '-' matters: "iso-8859-1-unix" is accepted, while "iso-8859-15", a different codec,
// is not.
constexpr std::array<std::string_view, 3> k_latin1_prefixes{"latin-1-", "iso-8859-1-", "iso-latin-1-"};
constexpr std::array<std::string_view, 3> k_ascii_names{"646", "ascii", "us-ascii"};

// The codec of a normalized name, or the failure reason.
std::expected<SourceEncoding, std::string_view> choose_codec(std::string_view name, bool bom) {
  if (name == "utf-8" || name.starts_with("utf-8-")) {
    return SourceEncoding::Utf8;
  }
  // This test sits between the two UTF-8 spellings on purpose of order: after a byte-order mark
  // "utf-8" and "utf-8-..." pass, but "utf8" is refused like any other codec.
  if (bom) {
    return std::unexpected("declaration conflicts with UTF-8 BOM");
  }
  if (name == "utf8") {
    return SourceEncoding::Utf8;
  }
  if (std::find(k_ascii_names.begin(), k_ascii_names.end(), name) != k_ascii_names.end()) {
    return SourceEncoding::Ascii;
  }
  if (std::find(k_latin1_names.begin(), k_latin1_names.end(), name) != k_latin1_names.end() ||
      std::any_of(k_latin1_prefixes.begin(), k_latin1_prefixes.end(),
                  [&](std::string_view p) { return name.starts_with(p); })) {
    return SourceEncoding::Latin1;
  }
  return std::unexpected("unsupported or unknown codec; supported codecs are UTF-8, ASCII and Latin-1");
}

// Index of the first byte of 0x80 or more, scanning a word at a time.
std::size_t first_non_ascii(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, so byte order does not matter. The
    // loop below then finds the exact byte: with ten ASCII bytes before 0xE9, the first word
    // passes and the byte loop stops at 10.
    if ((word & 0x8080808080808080ULL) != 0) {
      break;
    }
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) {
    ++i;
  }
  return i;
}

// Returns the failure reason, or nullopt on success. `out` must be freshly constructed, since the
// Latin-1 branch appends to its string and offsets; after a failure it is partly filled and has no
// text.
std::optional<std::string> decode_with(SourceEncoding encoding, std::string_view bytes, DecodedSource& out) {
  out.encoding = encoding;
  out.original_len = bytes.size();
  switch (encoding) {
    case SourceEncoding::Utf8:
      if (auto fault = util::find_utf8_fault(bytes)) {
        if (fault->length) {
          return fmt::format("bytes are not valid UTF-8: invalid utf-8 sequence of {} bytes from index {}",
                             *fault->length, fault->index);
        }
        return fmt::format("bytes are not valid UTF-8: incomplete utf-8 byte sequence from index {}", fault->index);
      }
      out.text = bytes;
      return std::nullopt;
    case SourceEncoding::Ascii:
      if (auto at = first_non_ascii(bytes); at != bytes.size()) {
        return fmt::format("non-ASCII byte at original offset {}", at);
      }
      out.text = bytes;
      return std::nullopt;
    case SourceEncoding::Latin1:
      out.owned_text.reserve(bytes.size());
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
          out.owned_text.push_back(static_cast<char>(b));
        } else {
          util::append_utf8(out.owned_text, b);
          // Stores the original index, not the decoded one; ascending order follows from the loop
          // and is what the binary search in `decoded_offset` relies on.
          out.offsets.push_back(i);
        }
      }
      // Set only after the last append, because growth could move the buffer the view points to.
      out.text = out.owned_text;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// A Latin1 text lives in `owned_text` and must follow it; the other codecs
// keep borrowing the caller's bytes.
DecodedSource& DecodedSource::operator=(const DecodedSource& other) {
  if (this != &other) {
    offsets = other.offsets;
    original_len = other.original_len;
    encoding = other.encoding;
    owned_text = other.owned_text;
    text = encoding == SourceEncoding::Latin1 ? std::string_view(owned_text) : other.text;
  }
  return *this;
}

DecodedSource& DecodedSource::operator=(DecodedSource&& other) noexcept {
  if (this != &other) {
    offsets = std::move(other.offsets);
    original_len = other.original_len;
    encoding = other.encoding;
    owned_text = std::move(other.owned_text);
    // The view is rebuilt even after a move: a short string keeps its characters inside the
    // object, so the old view would still point into `other`. `encoding` and `owned_text` must
    // already be assigned here.
    text = encoding == SourceEncoding::Latin1 ? std::string_view(owned_text) : other.text;
  }
  return *this;
}

std::string source_decode_error_display(const SourceDecodeError& error) {
  return fmt::format("source encoding '{}': {}", error.encoding, error.reason);
}

std::optional<std::string_view> find_coding_declaration(std::string_view bytes) {
  if (bytes.starts_with(k_bom)) {
    bytes.remove_prefix(k_bom.size());
  }
  auto first = split_line(bytes);
  std::optional<std::string_view> declared;
  // Code on the first line ends the search with nullopt, and a name found there wins over the
  // second line. Only a blank line or a comment without a declaration lets the second line count.
  if (classify(first.line, declared) == LineKind::Code || declared) {
    return declared;
  }
  auto second = split_line(first.rest);
  classify(second.line, declared);
  return declared;
}

std::expected<DecodedSource, SourceDecodeError> decode_python_source(std::string_view bytes) {
  const bool bom = bytes.starts_with(k_bom);
  const auto declared = find_coding_declaration(bytes);
  const auto failure = [&](std::string reason) {
    if (declared) {
      return SourceDecodeError{SourceDecodeError::Kind::Encoding, std::string(*declared), std::move(reason)};
    }
    return SourceDecodeError{SourceDecodeError::Kind::ImplicitUtf8, "utf-8 (default)", std::move(reason)};
  };
  // An undeclared source takes the same path under the name "utf-8", which is accepted with or
  // without a mark.
  auto codec = choose_codec(normalize_codec_name(declared.value_or("utf-8")), bom);
  if (!codec) {
    return std::unexpected(failure(std::string(codec.error())));
  }
  DecodedSource decoded;
  if (auto reason = decode_with(*codec, bytes, decoded)) {
    return std::unexpected(failure(std::move(*reason)));
  }
  return decoded;
}

std::optional<std::uint64_t> decoded_offset(const DecodedSource& decoded, std::uint64_t offset) {
  if (offset > decoded.original_len) {
    return std::nullopt;
  }
  // Counts the expanded bytes strictly before `offset`, each of which added one byte. For Latin-1
  // bytes 'a', 0xE9, 'b' the offsets are {1}: offset 2 maps to 3, and offset 1 stays 1, the start
  // of the two-byte character.
  const auto shift = static_cast<std::uint64_t>(
      std::lower_bound(decoded.offsets.begin(), decoded.offsets.end(), offset) - decoded.offsets.begin());
  const std::uint64_t mapped = offset + shift;
  // The end of the text is a valid position but has no byte to inspect, so it must return before
  // the lookup below.
  if (mapped == 0 || mapped == decoded.text.size()) {
    return mapped;
  }
  if (mapped > decoded.text.size()) {
    return std::nullopt;
  }
  const auto byte = static_cast<unsigned char>(decoded.text[mapped]);
  // 0x80 to 0xBF are UTF-8 continuation bytes, so the position lies inside a character and has no
  // boundary to map to.
  if (byte >= 0x80 && byte <= 0xBF) {
    return std::nullopt;
  }
  return mapped;
}

std::expected<std::string, SourceDecodeError> check_mutation_text_encoding(SourceEncoding encoding,
                                                                           std::string_view text) {
  switch (encoding) {
    case SourceEncoding::Utf8: return std::string(text);
    case SourceEncoding::Ascii:
      if (first_non_ascii(text) != text.size()) {
        return std::unexpected(SourceDecodeError{SourceDecodeError::Kind::Encoding, "ascii",
                                                 "mutation text contains a non-ASCII character"});
      }
      return std::string(text);
    case SourceEncoding::Latin1: {
      std::string out;
      out.reserve(text.size());
      while (!text.empty()) {
        auto scalar = util::decode_utf8_scalar(text);
        // Ill-formed UTF-8 is refused with the same message as a character that is too large. An
        // accepted scalar becomes one byte: U+00E9, two bytes in `text`, is written as 0xE9.
        if (!scalar || scalar->value > 0xFF) {
          return std::unexpected(SourceDecodeError{SourceDecodeError::Kind::Encoding, "latin-1",
                                                   "mutation text contains a character outside U+0000..U+00FF"});
        }
        out.push_back(static_cast<char>(scalar->value));
        text.remove_prefix(scalar->length);
      }
      return out;
    }
  }
  return std::string(text);
}

bool is_normalized_relative_path(std::string_view path) {
  // The explicit length 3 keeps the leading NUL in the set; built from the bare literal, the view
  // would be empty and nothing would be refused here.
  if (path.empty() || path.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) {
    return false;
  }
  const util::PathComponents parts = util::path_components(path, util::PathSeparators::Slash);
  return std::none_of(parts.begin(), parts.end(), [](std::string_view component) {
    return component.empty() || component == "." || component == "..";
  });
}

}  // namespace zorbek::core
