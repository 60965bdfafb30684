/*
 * Finds faults in UTF-8, decodes and encodes scalars, and trims or splits at white space.
 * check_utf8_sequence alone decides what is well formed, and the scans step by the length it
 * returns, which is at least 1, so splitting moves forward on bad bytes too. Trimming and
 * splitting return views into the caller's text, which must outlive them.
 */
#include "util/utf8.hpp"

namespace zorbek::util {

std::optional<Utf8Scalar> decode_utf8_scalar(std::string_view text) noexcept {
  if (text.empty()) {
    return std::nullopt;
  }
  const Utf8Sequence check = check_utf8_sequence(text, 0);
  if (check.kind != Utf8SequenceKind::Complete) {
    return std::nullopt;
  }
  const auto b0 = static_cast<unsigned char>(text[0]);
  char32_t value = 0;
  // The lead byte's marker bits are masked off and each later byte adds six bits: C3 A9 gives 3,
  // then 3 << 6 | 0x29 = 0xE9.
  switch (check.length) {
    case 1: value = b0; break;
    case 2: value = b0 & 0x1F; break;
    case 3: value = b0 & 0x0F; break;
    default: value = b0 & 0x07; break;
  }
  for (std::size_t k = 1; k < check.length; ++k) {
    value = (value << 6) | (static_cast<unsigned char>(text[k]) & 0x3F);
  }
  return Utf8Scalar{value, check.length};
}

std::optional<Utf8Fault> find_utf8_fault(std::string_view text) noexcept {
  std::size_t i = 0;
  while (i < text.size()) {
    // ASCII runs are the common case; skip them a word at a time.
    while (i + 8 <= text.size()) {
      std::uint64_t word = 0;
      for (std::size_t k = 0; k < 8; ++k) {
        word |= std::uint64_t{static_cast<unsigned char>(text[i + k])} << (8 * k);
      }
      // A set top bit marks a non-ASCII byte somewhere in the eight; the check below then takes
      // one sequence before words are tried again.
      if ((word & 0x8080808080808080ULL) != 0) {
        break;
      }
      i += 8;
    }
    // The word loop may stop exactly at the end, where check_utf8_sequence must not be called.
    if (i >= text.size()) {
      break;
    }
    const Utf8Sequence check = check_utf8_sequence(text, i);
    if (check.kind == Utf8SequenceKind::Complete) {
      i += check.length;
      continue;
    }
    if (check.kind == Utf8SequenceKind::Truncated) {
      return Utf8Fault{i, std::nullopt};
    }
    return Utf8Fault{i, std::size_t{check.length}};
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view text) noexcept { return !find_utf8_fault(text).has_value(); }

std::string decode_utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (auto fault = find_utf8_fault(text)) {
    out.append(text.substr(0, fault->index));
    out += "\xEF\xBF\xBD";
    // A missing length means the text ends inside a sequence, so the whole tail is dropped and the
    // next search finds nothing.
    const std::size_t skip = fault->length.value_or(text.size() - fault->index);
    text.remove_prefix(fault->index + skip);
  }
  out.append(text);
  return out;
}

bool is_unicode_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_white_space(std::string_view text) noexcept {
  while (auto scalar = decode_utf8_scalar(text)) {
    if (!is_unicode_white_space(scalar->value)) {
      break;
    }
    text.remove_prefix(scalar->length);
  }
  // From the end: find the start of the last scalar by skipping continuation bytes.
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && text.size() - start < 4) {
      --start;
    }
    auto scalar = decode_utf8_scalar(text.substr(start));
    // The scalar must reach the very end: in " \x80" the space decodes, but 0 + 1 != 2, so
    // trimming stops.
    if (!scalar || start + scalar->length != text.size() || !is_unicode_white_space(scalar->value)) {
      break;
    }
    text.remove_suffix(scalar->length);
  }
  return text;
}

std::vector<std::string_view> split_unicode_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const Utf8Sequence check = check_utf8_sequence(text, at);
    if (check.kind == Utf8SequenceKind::Complete) {
      const auto scalar = decode_utf8_scalar(text.substr(at));
      if (is_unicode_white_space(scalar->value)) {
        // Leading or repeated white space leaves at == piece_start, which adds no empty piece.
        if (at > piece_start) {
          pieces.push_back(text.substr(piece_start, at - piece_start));
        }
        piece_start = at + check.length;
      }
    }
    at += check.length;
  }
  if (text.size() > piece_start) {
    pieces.push_back(text.substr(piece_start));
  }
  return pieces;
}

void append_utf8(std::string& out, char32_t c) {
  // The caller must pass a scalar value, as no range is checked; U+20AC takes the third branch and
  // gives E2 82 AC.
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace zorbek::util
