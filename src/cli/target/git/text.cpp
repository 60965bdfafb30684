#include "cli/target/git/text.hpp"

#include <cstdint>

namespace zorbek::cli::target::git {
namespace {

// Length of the well-formed sequence at `at`, or of the maximal invalid
// subpart (at least 1) as a negative number.
int sequence_length(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  int length;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    std::size_t pos = at + static_cast<std::size_t>(i);
    unsigned char lo = i == 1 ? low : 0x80;
    unsigned char hi = i == 1 ? high : 0xBF;
    if (pos >= bytes.size() || byte(pos) < lo || byte(pos) > hi) {
      return -i;
    }
  }
  return length;
}

std::uint32_t decode_at(std::string_view text, std::size_t at, int length) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[i])); };
  if (length == 1) {
    return byte(at);
  }
  std::uint32_t value = byte(at) & (0x7Fu >> length);
  for (int i = 1; i < length; ++i) {
    value = (value << 6) | (byte(at + static_cast<std::size_t>(i)) & 0x3Fu);
  }
  return value;
}

bool is_white_space(std::uint32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    int length = sequence_length(bytes, at);
    if (length < 0) {
      return false;
    }
    at += static_cast<std::size_t>(length);
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    int length = sequence_length(bytes, at);
    if (length > 0) {
      text.append(bytes.substr(at, static_cast<std::size_t>(length)));
      at += static_cast<std::size_t>(length);
    } else {
      text.append("\xEF\xBF\xBD");
      at += static_cast<std::size_t>(-length);
    }
  }
  return text;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    int length = sequence_length(text, begin);
    if (length < 0 || !is_white_space(decode_at(text, begin, length))) {
      break;
    }
    begin += static_cast<std::size_t>(length);
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    int length = sequence_length(text, start);
    if (length < 0 || start + static_cast<std::size_t>(length) != end ||
        !is_white_space(decode_at(text, start, length))) {
      break;
    }
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_unicode_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t piece_start = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    int length = sequence_length(text, at);
    std::size_t step = length < 0 ? static_cast<std::size_t>(-length) : static_cast<std::size_t>(length);
    if (length > 0 && is_white_space(decode_at(text, at, length))) {
      if (at > piece_start) {
        pieces.push_back(text.substr(piece_start, at - piece_start));
      }
      piece_start = at + step;
    }
    at += step;
  }
  if (text.size() > piece_start) {
    pieces.push_back(text.substr(piece_start));
  }
  return pieces;
}

std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && is_ascii_space(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace zorbek::cli::target::git
