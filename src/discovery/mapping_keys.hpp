#pragma once
// Mapping-key collisions: the keys of one mapping pattern (`case {True: x,
// 0: y}:`) whose `True` / `False` literal, or whose complex-number sign, a
// token operator could flip into another key of the same pattern. Such a
// mutant would not be a mutant of the program but a pattern with a
// duplicated key, so the fact index marks those tokens as untouchable.
//
// Also here: the numeric values of number literals as the keys compare
// them, read from the literal's source text. Every function is pure and
// keeps no state.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "python/ast.hpp"

namespace zorbek::discovery {

struct FactIndex;

// A key equal to 0 / False (value 0) or to 1 / True (value 1).
struct UnitKey {
  std::uint8_t value = 0;
  friend bool operator==(const UnitKey&, const UnitKey&) = default;
};

// A complex key with a non-zero imaginary part. The parts compare by their
// exact bit patterns; a real part of negative zero is stored as +0.
struct ComplexKey {
  double real = 0;
  double imag = 0;
  friend bool operator==(const ComplexKey& a, const ComplexKey& b) noexcept;
};

// The comparable value of one key; keys of any other value cannot collide
// through a flip and have none.
using MappingKeyValue = std::variant<UnitKey, ComplexKey>;

struct ComplexValue {
  double real = 0;
  double imag = 0;
};

// The value of an integer literal's text (underscores and a radix prefix
// allowed) as binary64. A value of 64 bits converts directly; a wider one
// takes its 64 most significant bits, converts them and scales by the power
// of two of the bits below them (so it truncates before it rounds, unlike a
// correctly rounded conversion). None for more significant digits than
// 1024 (binary), 342 (octal), 309 (decimal) or 256 (hexadecimal), for text
// that is no integer, and for a result too large for binary64.
[[nodiscard]] std::optional<double> integer_literal_binary64(std::string_view text);

// A float or integer literal, possibly under unary minus: its value
// (infinities included; a wide integer as `integer_literal_binary64`).
[[nodiscard]] std::optional<double> real_literal_value(const python::Expr& expr, std::string_view source);

// An imaginary literal (`2j` is (0, 2)), its negation, or `a + bj` /
// `a - bj` with a real literal value on the left.
[[nodiscard]] std::optional<ComplexValue> complex_literal_value(const python::Expr& expr, std::string_view source);

// The comparable value of a mapping-pattern key, or none.
[[nodiscard]] std::optional<MappingKeyValue> mapping_key_value(const python::Expr& key, std::string_view source);

// For the keys of one mapping pattern, in key order and at most one per key,
// the span to protect: a `True` / `False` key's own span when its flipped
// value is another key's, the gap between the operands of a complex key
// (which holds its sign) when the key with the other sign is present.
[[nodiscard]] std::vector<python::Range> mapping_key_collision_spans(python::Nodes<const python::Expr> keys,
                                                                     std::string_view source);

// Puts the start of every `+`, `-`, `True` and `False` token inside the
// collision spans of `pattern` into the index's `skipped_token_starts`.
void skip_colliding_key_tokens(FactIndex& index, const python::MatchMapping& pattern);

}  // namespace zorbek::discovery
