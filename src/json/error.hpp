#pragma once
// Reading errors of the JSON layer: one value type carrying the exact message
// and, for errors raised while reading text, the 1-based line and column at
// which reading stopped. The builders below produce every message form that
// record readers raise, so callers never format these texts themselves.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorbek::json {

// 1-based line and byte column of the byte at which reading stopped.
struct Position {
  std::uint32_t line = 1;
  std::uint32_t column = 1;
  friend bool operator==(const Position&, const Position&) = default;
};

// One reading failure. `position` is present exactly when it was raised while
// reading text (the parsed-value and buffered paths carry none).
struct ReadError {
  std::string message;
  std::optional<Position> position;

  // "{message}" or "{message} at line {l} column {c}".
  [[nodiscard]] std::string render() const;
  friend bool operator==(const ReadError&, const ReadError&) = default;
};

// The fixed syntax failures of the text reader.
enum class Syntax : std::uint8_t {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  expected_quote,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character,
  key_must_be_a_string,
  lone_leading_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
};

// The exact message text of a syntax failure.
[[nodiscard]] std::string_view syntax_message(Syntax s);

// What stood where something else was expected, rendered as "null",
// "boolean `true`", "integer `-3`", "floating point `1.0`", "string \"x\"",
// "sequence", "map", or a fixed phrase such as "unit variant".
struct Unexpected {
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, sequence, map, other };
  Kind kind = Kind::null;
  bool boolean = false;
  std::uint64_t unsigned_int = 0;
  std::int64_t signed_int = 0;
  double floating = 0.0;
  std::string text;  // the string value, or the phrase for Kind::other

  static Unexpected null_value() { return {}; }
  static Unexpected of_bool(bool b);
  static Unexpected of_unsigned(std::uint64_t v);
  static Unexpected of_signed(std::int64_t v);
  static Unexpected of_float(double v);
  static Unexpected of_string(std::string_view s);
  static Unexpected sequence();
  static Unexpected map();
  static Unexpected phrase(std::string_view words);

  [[nodiscard]] std::string render() const;
};

// Shortest text that reads back to the same double; whole numbers keep ".0".
[[nodiscard]] std::string format_float(double v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
[[nodiscard]] std::string name_list(std::span<const std::string_view> names);

// Message builders (texts without position).
[[nodiscard]] std::string missing_field(std::string_view key);
[[nodiscard]] std::string duplicate_field(std::string_view key);
[[nodiscard]] std::string unknown_field(std::string_view key, std::span<const std::string_view> fields);
[[nodiscard]] std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
[[nodiscard]] std::string invalid_type(const Unexpected& found, std::string_view expected);
[[nodiscard]] std::string invalid_value(const Unexpected& found, std::string_view expected);
[[nodiscard]] std::string invalid_length(std::uint64_t length, std::string_view expected);

}  // namespace zorbek::json
