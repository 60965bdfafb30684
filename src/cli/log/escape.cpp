/*
 * Walks a text one decoded character at a time and appends it to a log line, replacing what must
 * not appear there raw. The text and JSON variants share the decoding and the control test, so
 * they agree on what needs care and differ in how they write it. A malformed byte advances the
 * walk by one, so bad input cannot stall it.
 */
#include "cli/log/escape.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace zorbek::cli::log {
namespace {

// One decoded character: its code point and byte length; code is -1 for a
// byte that does not start a well-formed sequence. Escaping steps over an
// ill-formed sequence one byte at a time, so each such byte shows as itself.
struct Decoded {
  int32_t code;
  size_t length;
};

Decoded decode_at(std::string_view text, size_t i) noexcept {
  if (auto scalar = util::decode_utf8_scalar(text.substr(i))) {
    return {static_cast<int32_t>(scalar->value), scalar->length};
  }
  return {-1, 1};
}

// A code of -1 also counts as a control here, so callers must deal with malformed bytes first.
bool is_control(int32_t code) { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

}  // namespace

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
      // These three bytes are U+FFFD in UTF-8. Each malformed byte gets its own, so two in a row
      // give two.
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
