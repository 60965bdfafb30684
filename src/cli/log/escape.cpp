#include "cli/log/escape.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace zorbek::cli::log {
namespace {

// One decoded character: its code point and byte length; code is -1 for a
// byte that does not start a well-formed sequence (length 1 then).
struct Decoded {
  int32_t code;
  size_t length;
};

Decoded decode_at(std::string_view text, size_t i) noexcept {
  auto lead = static_cast<unsigned char>(text[i]);
  if (lead < 0x80) {
    return {lead, 1};
  }
  size_t length = (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    return {-1, 1};
  }
  int32_t code = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      return {-1, 1};
    }
    code = (code << 6) | (next & 0x3F);
  }
  constexpr std::array<int32_t, 5> k_min{0, 0, 0x80, 0x800, 0x10000};
  if (code < k_min[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
    return {-1, 1};
  }
  return {code, length};
}

bool is_control(int32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

bool is_valid_utf8(std::string_view text) noexcept {
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.code < 0) {
      return false;
    }
    i += d.length;
  }
  return true;
}

void append_text_escaped(std::string& out, std::string_view text, bool quote) {
  if (quote) {
    out.push_back('"');
  }
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    if (d.code < 0) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (d.code == '\n') {
      out.append("\\n");
    } else if (d.code == '\r') {
      out.append("\\r");
    } else if (d.code == '\t') {
      out.append("\\t");
    } else if (d.code < 0x80 && is_control(d.code)) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", d.code);
    } else if (is_control(d.code)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", d.code);
    } else if (quote && (d.code == '"' || d.code == '\\')) {
      out.push_back('\\');
      out.push_back(static_cast<char>(d.code));
    } else {
      out.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  if (quote) {
    out.push_back('"');
  }
}

void append_json_escaped(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    Decoded d = decode_at(text, i);
    switch (d.code) {
      case -1: out.append("\xEF\xBF\xBD"); break;
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        if (is_control(d.code)) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", d.code);
        } else {
          out.append(text.substr(i, d.length));
        }
    }
    i += d.length;
  }
}

}  // namespace zorbek::cli::log
