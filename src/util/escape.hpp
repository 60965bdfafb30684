#pragma once
// The one escaping of texts that are shown to a person or kept in a message:
// a log line, a report or review line, a typed value in an error, the debug
// form of a record. What differs between them is a style, and each way the
// program shows a text is one named style below; there is no other escaping
// loop. (JSON documents are escaped by the JSON writer, whose strings must
// read back byte for byte.)
//
// Every style passes printable ASCII other than '"' and '\' unchanged, and a
// well-formed character that the style does not escape as it is.

#include <cstdint>
#include <string>
#include <string_view>

namespace zorbek::util {

// What stands for bytes that are not well-formed UTF-8.
enum class IllFormedUtf8 : std::uint8_t {
  kept,                  // the bytes as they are
  hex_per_byte,          // each byte as \xNN
  braced_per_byte,       // each byte as \u{NN}
  replaced_per_byte,     // each byte as U+FFFD
  replaced_per_subpart,  // each maximal invalid subpart (or cut-off tail) as one U+FFFD
};

// Which characters are shown by their code.
enum class ShownByCode : std::uint8_t {
  nothing,
  ascii_controls,  // C0 and DEL
  controls,        // C0, DEL and C1
  // Controls, and what else changes how a terminal shows what follows: the
  // line and paragraph separators, the bidirectional controls, U+FEFF.
  terminal_controls,
  // Controls, the line and paragraph separators, the bidirectional and
  // zero-width format characters, and the spaces other than the ASCII one,
  // which would look like it.
  invisible_or_space,
  // Controls, format characters (general category Cf) and the line and
  // paragraph separators.
  controls_and_format,
};

// How a character shown by its code is written.
enum class CodeForm : std::uint8_t {
  braced,            // \u{x}, lowercase hex without padding
  hex_ascii_braced,  // \xNN below U+0080, \u{x} above
  json,              // \u00XX, lowercase hex in four digits
};

// The short escapes \t \r \n \0, as a set.
enum class ShortForms : std::uint8_t { none = 0, tab = 1, cr = 2, lf = 4, nul = 8 };
[[nodiscard]] constexpr ShortForms operator|(ShortForms a, ShortForms b) {
  return static_cast<ShortForms>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
inline constexpr ShortForms k_tab_cr_lf = ShortForms::tab | ShortForms::cr | ShortForms::lf;
inline constexpr ShortForms k_tab_cr_lf_nul = k_tab_cr_lf | ShortForms::nul;

// Which of '"' and '\' get a backslash, and whether the text is put between
// double quotes.
enum class Quoting : std::uint8_t {
  none,
  backslash,  // '\' only
  both,       // '"' and '\'
  quoted,     // '"' and '\', between double quotes
};

struct EscapeStyle {
  IllFormedUtf8 ill_formed = IllFormedUtf8::kept;
  ShownByCode shown = ShownByCode::nothing;
  CodeForm code_form = CodeForm::braced;
  ShortForms short_forms = ShortForms::none;
  ShortForms kept = ShortForms::none;  // of tab, CR, LF and NUL: passed as they are
  Quoting quoting = Quoting::none;
};

// `style` with its text between double quotes, '"' and '\' escaped.
[[nodiscard]] constexpr EscapeStyle quoted(EscapeStyle style) {
  style.quoting = Quoting::quoted;
  return style;
}

// A line of the diagnostics log in text form: \t \r \n, other controls by
// code (\x1b, \u{85}), ill-formed bytes as \xNN.
inline constexpr EscapeStyle k_log_text{.ill_formed = IllFormedUtf8::hex_per_byte,
                                        .shown = ShownByCode::controls,
                                        .code_form = CodeForm::hex_ascii_braced,
                                        .short_forms = k_tab_cr_lf};
inline constexpr EscapeStyle k_log_text_quoted = quoted(k_log_text);
// The body of a JSON string of a diagnostics log line: controls (DEL and C1
// included) escaped as JSON does, ill-formed bytes as U+FFFD each.
inline constexpr EscapeStyle k_log_json{.ill_formed = IllFormedUtf8::replaced_per_byte,
                                        .shown = ShownByCode::controls,
                                        .code_form = CodeForm::json,
                                        .short_forms = k_tab_cr_lf,
                                        .quoting = Quoting::both};
// A text of a human-readable run report: \t \r \n \0, invisible characters
// and spaces by code, each invalid subpart as U+FFFD.
inline constexpr EscapeStyle k_report_text{.ill_formed = IllFormedUtf8::replaced_per_subpart,
                                           .shown = ShownByCode::invisible_or_space,
                                           .short_forms = k_tab_cr_lf_nul};
inline constexpr EscapeStyle k_report_text_quoted = quoted(k_report_text);
// A text of a plan preview for a terminal ('\' escaped, '"' not), and a
// quoted string literal of one; ill-formed bytes as \xNN.
inline constexpr EscapeStyle k_terminal_text{.ill_formed = IllFormedUtf8::hex_per_byte,
                                             .shown = ShownByCode::terminal_controls,
                                             .short_forms = k_tab_cr_lf_nul,
                                             .quoting = Quoting::backslash};
inline constexpr EscapeStyle k_quoted_literal = quoted(k_terminal_text);
// A quoted text of a review line: format characters by code, ill-formed
// bytes as \u{NN}.
inline constexpr EscapeStyle k_review_quoted{.ill_formed = IllFormedUtf8::braced_per_byte,
                                             .shown = ShownByCode::controls_and_format,
                                             .short_forms = k_tab_cr_lf_nul,
                                             .quoting = Quoting::quoted};
// A typed value shown in a command-line error: the lossy UTF-8 form with
// every control by code (C0 and DEL as \xNN, C1 as \u{NN}).
inline constexpr EscapeStyle k_typed_value{.ill_formed = IllFormedUtf8::replaced_per_subpart,
                                           .shown = ShownByCode::controls,
                                           .code_form = CodeForm::hex_ascii_braced};
// A test's output in the baseline failure text: CR as \r, tab and LF kept,
// other controls as \u{x}; other bytes as they are.
inline constexpr EscapeStyle k_test_output{
    .shown = ShownByCode::controls, .short_forms = ShortForms::cr, .kept = ShortForms::tab | ShortForms::lf};
// A text in a reading error of the JSON layer: quoted, \t \r \n, other ASCII
// controls as \u{x}, other bytes as they are.
inline constexpr EscapeStyle k_json_message{
    .shown = ShownByCode::ascii_controls, .short_forms = k_tab_cr_lf, .quoting = Quoting::quoted};
// The debug form of a text field of a record: quoted, only '"' and '\'
// escaped.
inline constexpr EscapeStyle k_debug_quoted{.quoting = Quoting::quoted};

// Appends `text` in `style`.
void append_escaped(std::string& out, std::string_view text, const EscapeStyle& style);
[[nodiscard]] std::string escaped(std::string_view text, const EscapeStyle& style);

}  // namespace zorbek::util
