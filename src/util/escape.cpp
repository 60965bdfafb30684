/*
 * Rewrites a text for display in one pass, as an EscapeStyle directs. Printable ASCII other than
 * quote and backslash is copied at once; the rest is checked as UTF-8, and ill-formed bytes go to
 * append_ill_formed. A decoded character then meets the rules in a fixed order: quote, backslash,
 * short form, code, and otherwise its own bytes. The range tables and shown_by_code settle which
 * characters appear by code, append_code how that code is spelled. No state outlives a call.
 */
#include "util/escape.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace zorbek::util {
namespace {

// U+FFFD in UTF-8: three bytes, so a text can grow where single bytes are replaced.
constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

struct CodeRange {
  char32_t first;
  char32_t last;
};

// Both ends belong to a range, so a single character is written with first equal to last. The scan
// is linear and needs no sorted table.
constexpr bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  return std::any_of(ranges.begin(), ranges.end(), [c](const CodeRange& r) { return c >= r.first && c <= r.last; });
}

// C0, DEL and C1. The tables below leave these out, so shown_by_code tests them separately.
constexpr bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

constexpr std::array<CodeRange, 5> k_terminal_controls = {{
    {0x200E, 0x200F},
    {0x2028, 0x2029},
    {0x202A, 0x202E},
    {0x2066, 0x2069},
    {0xFEFF, 0xFEFF},
}};

constexpr std::array<CodeRange, 11> k_invisible_or_space = {{
    {0x00A0, 0x00A0},
    {0x00AD, 0x00AD},
    {0x061C, 0x061C},
    {0x1680, 0x1680},
    {0x180B, 0x180E},
    {0x2000, 0x200F},
    {0x2028, 0x202F},
    {0x205F, 0x206F},
    {0x3000, 0x3000},
    {0xFEFF, 0xFEFF},
    {0xFFF9, 0xFFFB},
}};

// Format characters (general category Cf) and the line and paragraph
// separators: invisible, yet able to reorder or hide what a terminal shows.
constexpr std::array<CodeRange, 21> k_format = {{
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x2028, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
}};

// A value outside the enumerators falls to the last return and shows nothing by code.
bool shown_by_code(ShownByCode set, char32_t c) {
  switch (set) {
    case ShownByCode::nothing: return false;
    case ShownByCode::ascii_controls: return c < 0x20 || c == 0x7F;
    case ShownByCode::controls: return is_control(c);
    case ShownByCode::terminal_controls: return is_control(c) || in_ranges(k_terminal_controls, c);
    case ShownByCode::invisible_or_space: return is_control(c) || in_ranges(k_invisible_or_space, c);
    case ShownByCode::controls_and_format: return is_control(c) || in_ranges(k_format, c);
  }
  return false;
}

// False when `one` is `none`, as no bit can match.
bool has(ShortForms set, ShortForms one) {
  return (static_cast<std::uint8_t>(set) & static_cast<std::uint8_t>(one)) != 0;
}

// The short-form member for a character, none when it has no short form.
ShortForms short_form_of(char32_t c) {
  switch (c) {
    case U'\t': return ShortForms::tab;
    case U'\r': return ShortForms::cr;
    case U'\n': return ShortForms::lf;
    case U'\0': return ShortForms::nul;
    default: return ShortForms::none;
  }
}

// Call it only for a character that has a short form: anything but tab, CR and LF is taken for NUL
// and gives '0'.
char short_letter(char32_t c) {
  switch (c) {
    case U'\t': return 't';
    case U'\r': return 'r';
    case U'\n': return 'n';
    default: return '0';
  }
}

void append_code(std::string& out, char32_t c, CodeForm form) {
  const auto value = static_cast<std::uint32_t>(c);
  switch (form) {
    case CodeForm::braced: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", value); return;
    case CodeForm::hex_ascii_braced:
      if (value < 0x80) {
        fmt::format_to(std::back_inserter(out), "\\x{:02x}", value);
      } else {
        fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", value);
      }
      return;
    case CodeForm::json: fmt::format_to(std::back_inserter(out), "\\u{:04x}", value); return;
  }
}

// Appends the ill-formed bytes at `text[at]` and returns how many it took.
std::size_t append_ill_formed(std::string& out, std::string_view text, std::size_t at, const Utf8Sequence& seq,
                              IllFormedUtf8 form) {
  const auto byte = static_cast<unsigned char>(text[at]);
  switch (form) {
    case IllFormedUtf8::kept: out.push_back(static_cast<char>(byte)); return 1;
    case IllFormedUtf8::hex_per_byte: fmt::format_to(std::back_inserter(out), "\\x{:02x}", byte); return 1;
    case IllFormedUtf8::braced_per_byte: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte); return 1;
    case IllFormedUtf8::replaced_per_byte: out.append(k_replacement); return 1;
    // The other forms take one byte and let the next pass check what follows; this one takes the
    // whole subpart. A cut-off E2 82 gives one U+FFFD here and two with replaced_per_byte.
    case IllFormedUtf8::replaced_per_subpart: out.append(k_replacement); return seq.length;
  }
  return 1;
}

}  // namespace

void append_escaped(std::string& out, std::string_view text, const EscapeStyle& style) {
  const bool quoted = style.quoting == Quoting::quoted;
  const bool escape_quote = quoted || style.quoting == Quoting::both;
  const bool escape_backslash = style.quoting != Quoting::none;
  if (quoted) {
    out.push_back('"');
  }
  for (std::size_t i = 0; i < text.size();) {
    // Printable ASCII needs no decoding: most texts are nothing else.
    const auto byte = static_cast<unsigned char>(text[i]);
    // DEL is left out of the fast path because a style may show it by code.
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
      ++i;
      continue;
    }
    const Utf8Sequence seq = check_utf8_sequence(text, i);
    if (seq.kind != Utf8SequenceKind::Complete) {
      i += append_ill_formed(out, text, i, seq, style.ill_formed);
      continue;
    }
    // The dereference relies on the Complete check above.
    const char32_t c = byte < 0x80 ? char32_t{byte} : decode_utf8_scalar(text.substr(i, seq.length))->value;
    const ShortForms short_form = short_form_of(c);
    if (c == U'"' && escape_quote) {
      out.append("\\\"");
    } else if (c == U'\\' && escape_backslash) {
      out.append("\\\\");
    } else if (short_form != ShortForms::none && has(style.short_forms, short_form)) {
      // Tested before `kept`, so a character in both sets is written in its short form.
      out.push_back('\\');
      out.push_back(short_letter(c));
    } else if ((short_form == ShortForms::none || !has(style.kept, short_form)) && shown_by_code(style.shown, c)) {
      append_code(out, c, style.code_form);
    } else {
      out.append(text.substr(i, seq.length));
    }
    i += seq.length;
  }
  if (quoted) {
    out.push_back('"');
  }
}

std::string escaped(std::string_view text, const EscapeStyle& style) {
  std::string out;
  // Two more for the quotes; escapes may still make the string grow.
  out.reserve(text.size() + 2);
  append_escaped(out, text, style);
  return out;
}

}  // namespace zorbek::util
