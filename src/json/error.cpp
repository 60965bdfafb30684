/*
 * Turns reading failures into their final message text. A value that stood in the wrong place is
 * captured as an `Unexpected` by one of the makers, and its `render()` supplies the words that
 * `invalid_type` and `invalid_value` place before the expected form. Errors about unknown names
 * list the accepted ones through `name_list`. The builders return plain text without a position;
 * `ReadError::render` appends line and column when the error carries them.
 */
#include "json/error.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "util/escape.hpp"

namespace zorbek::json {
namespace {

// Indexed by the numeric value of `Syntax`, so the order must match the enumerators exactly:
// `expected_colon` is 4 and picks the fifth text. A new enumerator needs its text at the same
// place and a larger array size.
constexpr std::array<std::string_view, 21> k_syntax_texts = {
    "EOF while parsing a list",
    "EOF while parsing an object",
    "EOF while parsing a string",
    "EOF while parsing a value",
    "expected `:`",
    "expected `,` or `]`",
    "expected `,` or `}`",
    "expected ident",
    "expected value",
    "expected `\"`",
    "invalid escape",
    "invalid number",
    "number out of range",
    "invalid unicode code point",
    "control character (\\u0000-\\u001F) found while parsing a string",
    "key must be a string",
    "lone leading surrogate in hex escape",
    "trailing comma",
    "trailing characters",
    "unexpected end of hex escape",
    "recursion limit exceeded",
};

}  // namespace

std::string ReadError::render() const {
  if (!position) {
    return message;
  }
  return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

// The view refers to static storage, so it stays valid however long the caller keeps it.
std::string_view syntax_message(Syntax s) { return k_syntax_texts[static_cast<std::size_t>(s)]; }

Unexpected Unexpected::of_bool(bool b) {
  Unexpected u;
  u.kind = Kind::boolean;
  u.boolean = b;
  return u;
}
Unexpected Unexpected::of_unsigned(std::uint64_t v) {
  Unexpected u;
  u.kind = Kind::unsigned_int;
  u.unsigned_int = v;
  return u;
}
Unexpected Unexpected::of_signed(std::int64_t v) {
  Unexpected u;
  u.kind = Kind::signed_int;
  u.signed_int = v;
  return u;
}
Unexpected Unexpected::of_float(double v) {
  Unexpected u;
  u.kind = Kind::floating;
  u.floating = v;
  return u;
}
// Copies the text into the result, which therefore does not depend on the lifetime of the buffer
// behind `s`.
Unexpected Unexpected::of_string(std::string_view s) {
  Unexpected u;
  u.kind = Kind::string;
  u.text = s;
  return u;
}
Unexpected Unexpected::sequence() {
  Unexpected u;
  u.kind = Kind::sequence;
  return u;
}
Unexpected Unexpected::map() {
  Unexpected u;
  u.kind = Kind::map;
  return u;
}
// Shares the `text` field with strings; `Kind::other` is what makes `render()` print the words
// bare, without escaping.
Unexpected Unexpected::phrase(std::string_view words) {
  Unexpected u;
  u.kind = Kind::other;
  u.text = words;
  return u;
}

std::string Unexpected::render() const {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return boolean ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int: return fmt::format("integer `{}`", unsigned_int);
    case Kind::signed_int: return fmt::format("integer `{}`", signed_int);
    case Kind::floating: return fmt::format("floating point `{}`", format_float(floating));
    case Kind::string: return "string " + util::escaped(text, util::k_json_message);
    case Kind::sequence: return "sequence";
    case Kind::map: return "map";
    case Kind::other: return text;
  }
  // Reached only if `kind` holds a value outside the enumerators.
  return text;
}

std::string format_float(double v) {
  if (std::isnan(v)) {
    return "NaN";
  }
  // Infinities and NaN must return early: their texts may lack both `.` and `e`, and would gain a
  // ".0" below.
  if (std::isinf(v)) {
    return v < 0 ? "-inf" : "inf";
  }
  char buf[64];
  // Without a precision argument `to_chars` writes the shortest text that round-trips, which fits
  // well within 64 bytes.
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, res.ptr);
  // 1.0 comes out as "1" and becomes "1.0", while 1e30 comes out as "1e+30" and is left alone.
  if (out.find_first_of(".e") == std::string::npos) {
    out += ".0";
  }
  return out;
}

// Expects at least one name: an empty list would give "one of " with nothing after it, so the
// callers here handle that case first.
std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) {
    return fmt::format("`{}`", names[0]);
  }
  if (names.size() == 2) {
    return fmt::format("`{}` or `{}`", names[0], names[1]);
  }
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      out += ", ";
    }
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

std::string unknown_field(std::string_view key, std::span<const std::string_view> fields) {
  if (fields.empty()) {
    return fmt::format("unknown field `{}`, there are no fields", key);
  }
  return fmt::format("unknown field `{}`, expected {}", key, name_list(fields));
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  if (names.empty()) {
    return fmt::format("unknown variant `{}`, there are no variants", name);
  }
  return fmt::format("unknown variant `{}`, expected {}", name, name_list(names));
}

std::string invalid_type(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.render(), expected);
}

// For a value of the right type but outside the accepted range: 300 read as `u8` gives "invalid
// value: integer `300`, expected u8".
std::string invalid_value(const Unexpected& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.render(), expected);
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

}  // namespace zorbek::json
