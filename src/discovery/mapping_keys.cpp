/*
 * Finds keys of a mapping pattern that would equal another key of the same pattern after a small
 * change: True and False swapped, or the sign before an imaginary part turned round. Literal texts
 * are first evaluated to binary64 or 64-bit integers, then reduced to key values that compare as
 * Python compares them, so that `True`, `1` and `1.0` share one key. All keys go into a set before
 * each one's changed form is looked up. The tokens behind a collision are then recorded in the
 * fact index as skipped, by start offset.
 */
#include "discovery/mapping_keys.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <unordered_set>

#include "discovery/discovery_hash.hpp"
#include "discovery/fact_index.hpp"
#include "discovery/integer_literals.hpp"
#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

bool operator==(const ComplexKey& a, const ComplexKey& b) noexcept {
  return std::bit_cast<std::uint64_t>(a.real) == std::bit_cast<std::uint64_t>(b.real) &&
         std::bit_cast<std::uint64_t>(a.imag) == std::bit_cast<std::uint64_t>(b.imag);
}

namespace {

// ---- Integer literals ----------------------------------------------------------

// The most significant digits a wide literal may have; anything longer is
// at least 2^1024 and has no binary64 value anyway.
std::size_t digit_limit(unsigned radix) {
  // A text within the limit may still be too large, and the infinity test after scaling catches
  // it. Octal needs 342 digits because 8^341 is 2^1023, which still fits, while any value with 343
  // significant digits is at least 2^1026.
  switch (radix) {
    case 2: return 1024;
    case 8: return 342;
    case 16: return 256;
    default: return 309;
  }
}

// The digits as an arbitrary-precision unsigned integer converted to
// binary64: exactly when it has at most 64 bits, otherwise its 64 most
// significant bits converted and scaled by 2^(the number of bits below them).
std::optional<double> digits_as_binary64(const IntegerLiteralDigits& n) {
  // Leading zeros must not count towards the limit. A text of zeros alone leaves an empty view, no
  // limbs, and the value 0.
  const std::size_t first = n.digits.find_first_not_of('0');
  const std::string_view digits =
      first == std::string::npos ? std::string_view{} : std::string_view(n.digits).substr(first);
  if (digits.size() > digit_limit(n.radix)) {
    return std::nullopt;
  }
  std::vector<std::uint32_t> limbs;  // little-endian, no zero limb on top
  for (const char c : digits) {
    const std::optional<unsigned> d = integer_digit_value(c, n.radix);
    if (!d) {
      return std::nullopt;
    }
    // Multiplies the whole number by the radix and adds the new digit, lowest limb first. The
    // carry stays below the radix, so the 64-bit product cannot overflow. A new limb is added just
    // for a non-zero carry, which keeps the top limb non-zero as the bit count below requires.
    std::uint64_t carry = *d;
    for (std::uint32_t& limb : limbs) {
      const std::uint64_t t = std::uint64_t{limb} * n.radix + carry;
      limb = static_cast<std::uint32_t>(t);
      carry = t >> 32;
    }
    if (carry != 0) {
      limbs.push_back(static_cast<std::uint32_t>(carry));
    }
  }
  const int bits = limbs.empty() ? 0 : static_cast<int>(32 * (limbs.size() - 1) + std::bit_width(limbs.back()));
  const int shift = std::max(bits - 64, 0);
  // The 96 bits from the limb holding bit `shift` upwards hold all 64 we keep.
  const auto word = static_cast<std::size_t>(shift / 32);
  unsigned __int128 window = 0;
  // For a 100-bit value the shift is 36 and `word` is 1, so limbs 3, 2 and 1 enter the window,
  // highest first. Moving that right by 36 % 32 = 4 leaves the top 64 bits. A value of at most 64
  // bits has shift 0 and is taken whole.
  for (std::size_t i = std::min(word + 3, limbs.size()); i-- > word;) {
    window = (window << 32) | limbs[i];
  }
  const auto top = static_cast<std::uint64_t>(window >> (shift % 32));
  const double value = std::ldexp(static_cast<double>(top), shift);
  return std::isinf(value) ? std::nullopt : std::optional(value);
}

// ---- Float literals ------------------------------------------------------------

// Whether a decimal text that binary64 cannot hold is too large (true) or
// too small: the decimal place of its first non-zero digit plus its exponent.
bool decimal_magnitude_positive(std::string_view text) {
  // `1e400` has its first non-zero digit at place 0, and 0 + 400 is positive, so it is too large.
  // `0.001e-400` gives -3 - 400, so it is too small.
  const std::size_t e = text.find_first_of("eE");
  const std::string_view mantissa = text.substr(0, e);
  std::int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = text.substr(e + 1);
    const bool negative = digits.starts_with('-');
    if (negative || digits.starts_with('+')) {
      digits.remove_prefix(1);
    }
    for (const char c : digits) {
      // The cap keeps a very long exponent from overflowing while leaving its sign decisive.
      exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    exponent = negative ? -exponent : exponent;
  }
  // Without a point, `find` returns the largest size, and the minimum puts the point at the end of
  // the mantissa.
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t nonzero = mantissa.find_first_not_of("0.");
  if (nonzero == std::string_view::npos) {
    return false;
  }
  const auto place =
      nonzero < point ? static_cast<std::int64_t>(point - nonzero) - 1 : -static_cast<std::int64_t>(nonzero - point);
  return place + exponent > 0;
}

// A decimal float text, underscores allowed: its correctly rounded value, an
// infinity past the binary64 range and zero below it.
std::optional<double> decimal_float_value(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (const char c : text) {
    if (c != '_') {
      clean.push_back(c);
    }
  }
  double value = 0;
  const char* end = clean.data() + clean.size();
  // The whole text must be consumed. On a range error `from_chars` reports the same code for too
  // large and too small and leaves `value` unchanged, so the direction has to be worked out from
  // the text.
  const auto [ptr, ec] = std::from_chars(clean.data(), end, value, std::chars_format::general);
  if (ptr != end) {
    return std::nullopt;
  }
  if (ec == std::errc::result_out_of_range) {
    return decimal_magnitude_positive(clean) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return ec == std::errc{} ? std::optional(value) : std::nullopt;
}

std::string_view text_of(const py::Expr& expr, std::string_view source) {
  return source.substr(expr.range.start, expr.range.end - expr.range.start);
}

const py::Constant* number_literal(const py::Expr& expr, py::ConstantKind kind) {
  const auto* c = py::as<py::Constant>(&expr);
  return c != nullptr && c->value_kind == kind ? c : nullptr;
}

// Returns the operand of a unary minus and null for any other expression, so callers can test and
// unwrap in one step.
const py::Expr* negated_operand(const py::Expr& expr) {
  const auto* unary = py::as<py::UnaryOp>(&expr);
  return unary != nullptr && unary->op == py::UnaryOperator::USub ? unary->operand : nullptr;
}

// The value of an imaginary literal's text without its "j" suffix.
std::optional<double> imaginary_part(const py::Constant& literal, std::string_view source) {
  const std::string_view text = text_of(literal, source);
  return text.empty() ? std::nullopt : decimal_float_value(text.substr(0, text.size() - 1));
}

// ---- Keys ----------------------------------------------------------------------

struct KeyHash {
  std::size_t operator()(const MappingKeyValue& key) const noexcept {
    if (const auto* unit = std::get_if<UnitKey>(&key)) {
      return discovery_hash_u64(unit->value);
    }
    const auto& c = std::get<ComplexKey>(key);
    return discovery_hash_combine(discovery_hash_u64(std::bit_cast<std::uint64_t>(c.real)),
                                  std::bit_cast<std::uint64_t>(c.imag));
  }
};

using KeySet = std::unordered_set<MappingKeyValue, KeyHash>;

// -0.0 compares equal to 0, so both zeros come out as 0.0. `-1j` evaluates with a real part of
// -0.0 and `0-1j` with 0.0, yet they are the same key in Python.
double positive_zero(double real) { return real == 0 ? 0.0 : real; }

// A complex value as a key: a non-zero imaginary part keeps it complex,
// otherwise its real part decides.
std::optional<MappingKeyValue> complex_as_key(const ComplexValue& v) {
  // With a zero imaginary part the value equals a real number: `1+0j` is the same key as `1` and
  // `True`. Reals other than 0 and 1 get no key, since a swapped True or False can only meet those
  // two.
  if (v.imag != 0) {
    return ComplexKey{positive_zero(v.real), v.imag};
  }
  if (v.real == 0) {
    return UnitKey{0};
  }
  if (v.real == 1) {
    return UnitKey{1};
  }
  return std::nullopt;
}

std::optional<MappingKeyValue> real_as_key(double v) {
  if (v == 0) {
    return UnitKey{0};
  }
  if (v == 1) {
    return UnitKey{1};
  }
  return std::nullopt;
}

// The set also holds the key's own value, but the changed form always differs from it, so a hit
// means another key. With `1+2j` and `1-2j` in one pattern, each finds the other. A zero imaginary
// part is left out, as turning its sign changes nothing.
std::optional<py::Range> key_flip_collision(const KeySet& keys, const py::Expr& key, std::string_view source) {
  if (const auto* c = py::as<py::Constant>(&key);
      c != nullptr && (c->value_kind == py::ConstantKind::True || c->value_kind == py::ConstantKind::False)) {
    const UnitKey flipped{static_cast<std::uint8_t>(c->value_kind == py::ConstantKind::True ? 0 : 1)};
    return keys.contains(flipped) ? std::optional(key.range) : std::nullopt;
  }
  const auto* binary = py::as<py::BinOp>(&key);
  if (binary == nullptr) {
    return std::nullopt;
  }
  const std::optional<ComplexValue> v = complex_literal_value(key, source);
  if (!v || v->imag == 0 || !keys.contains(ComplexKey{positive_zero(v->real), -v->imag})) {
    return std::nullopt;
  }
  // For a complex key the span covers just the stretch between the operands, where the operator
  // stands; signs inside the operands stay outside it.
  const py::Range gap{binary->left->range.end, binary->right->range.start};
  if (gap.start > gap.end) {
    util::fatal_internal("assertion failed: start.raw <= end.raw");
  }
  return gap;
}

}  // namespace

std::optional<double> integer_literal_binary64(std::string_view text) {
  const IntegerLiteralDigits n = integer_literal_digits(text);
  if (n.digits.empty()) {
    return std::nullopt;
  }
  // A value of 64 bits has at most 20 significant digits, so the digit
  // limits only ever refuse wider ones.
  return digits_as_binary64(n);
}

// Each minus is taken off by recursion, and a value that cannot be read at any level makes the
// whole result empty. Integers too large for binary64 count as unreadable, while float texts past
// the range give an infinity.
std::optional<double> real_literal_value(const py::Expr& expr, std::string_view source) {
  if (number_literal(expr, py::ConstantKind::Float) != nullptr) {
    return decimal_float_value(text_of(expr, source));
  }
  if (number_literal(expr, py::ConstantKind::Int) != nullptr) {
    return integer_literal_binary64(text_of(expr, source));
  }
  if (const py::Expr* operand = negated_operand(expr)) {
    const std::optional<double> v = real_literal_value(*operand, source);
    return v ? std::optional(-*v) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<ComplexValue> complex_literal_value(const py::Expr& expr, std::string_view source) {
  if (const py::Constant* literal = number_literal(expr, py::ConstantKind::Complex)) {
    const std::optional<double> imag = imaginary_part(*literal, source);
    return imag ? std::optional(ComplexValue{0.0, *imag}) : std::nullopt;
  }
  // Negation applies to both parts, so `-2j` has the real part -0.0 rather than 0.0.
  if (const py::Expr* operand = negated_operand(expr)) {
    const std::optional<ComplexValue> v = complex_literal_value(*operand, source);
    return v ? std::optional(ComplexValue{-v->real, -v->imag}) : std::nullopt;
  }
  const auto* binary = py::as<py::BinOp>(&expr);
  if (binary == nullptr || (binary->op != py::BinaryOperator::Add && binary->op != py::BinaryOperator::Sub)) {
    return std::nullopt;
  }
  // The left operand must be real and the right one imaginary: `1+2j` has a value here, `2j+1` has
  // none.
  const std::optional<double> real = real_literal_value(*binary->left, source);
  const std::optional<ComplexValue> right = complex_literal_value(*binary->right, source);
  if (!real || !right) {
    return std::nullopt;
  }
  // In a pattern the right operand is always a plain imaginary literal.
  return ComplexValue{*real, binary->op == py::BinaryOperator::Add ? right->imag : -right->imag};
}

// Gives a key just for values that can take part in a collision: 0, 1, and complex numbers with a
// non-zero imaginary part. Strings, None and other numbers yield nothing and so stay out of the
// set.
std::optional<MappingKeyValue> mapping_key_value(const py::Expr& key, std::string_view source) {
  if (const auto* c = py::as<py::Constant>(&key)) {
    switch (c->value_kind) {
      case py::ConstantKind::True: return UnitKey{1};
      case py::ConstantKind::False: return UnitKey{0};
      case py::ConstantKind::Int: {
        const std::optional<std::uint64_t> v = integer_literal_u64(text_of(key, source));
        return v && *v <= 1 ? std::optional<MappingKeyValue>(UnitKey{static_cast<std::uint8_t>(*v)}) : std::nullopt;
      }
      case py::ConstantKind::Float: {
        const std::optional<double> v = decimal_float_value(text_of(key, source));
        return v ? real_as_key(*v) : std::nullopt;
      }
      default: break;  // complex literals below; other constants have no value
    }
  }
  if (const py::Expr* operand = negated_operand(key)) {
    if (number_literal(*operand, py::ConstantKind::Int) != nullptr) {
      const std::optional<std::uint64_t> v = integer_literal_u64(text_of(*operand, source));
      // Of the negated integers only `-0` can equal 0 or 1. An unreadable or too wide operand is
      // an empty optional, which compares unequal to 0.
      return v == std::uint64_t{0} ? std::optional<MappingKeyValue>(UnitKey{0}) : std::nullopt;
    }
    // The complex reading is tried first; for an operand such as `0.0` in `-0.0` it finds nothing,
    // and the real reading then gives the key 0.
    if (const std::optional<ComplexValue> v = complex_literal_value(key, source)) {
      if (std::optional<MappingKeyValue> k = complex_as_key(*v)) {
        return k;
      }
    }
    const std::optional<double> real = real_literal_value(key, source);
    return real ? real_as_key(*real) : std::nullopt;
  }
  const std::optional<ComplexValue> v = complex_literal_value(key, source);
  return v ? complex_as_key(*v) : std::nullopt;
}

// Two passes are needed because a key may collide with one that comes after it. For the keys
// `True` and `0` the set holds 1 and 0, `True` swapped gives 0, and its span is returned; the
// plain `0` has no changed form and adds no span.
std::vector<py::Range> mapping_key_collision_spans(py::Nodes<const py::Expr> keys, std::string_view source) {
  KeySet values;
  for (const py::Expr* key : keys) {
    if (std::optional<MappingKeyValue> v = mapping_key_value(*key, source)) {
      values.insert(*v);
    }
  }
  std::vector<py::Range> spans;
  for (const py::Expr* key : keys) {
    if (std::optional<py::Range> span = key_flip_collision(values, *key, source)) {
      spans.push_back(*span);
    }
  }
  return spans;
}

void skip_colliding_key_tokens(FactIndex& index, const py::MatchMapping& pattern) {
  using T = py::TokenKind;
  for (const py::Range span : mapping_key_collision_spans(pattern.keys, index.source)) {
    for (const py::Token& token : fact_index_tokens_in_range(index, span.start, span.end)) {
      // The gap of a complex key can also hold other tokens, such as parentheses, so just the sign
      // and the boolean tokens are recorded.
      if (token.kind == T::Plus || token.kind == T::Minus || token.kind == T::True || token.kind == T::False) {
        index.skipped_token_starts.insert(token.range.start);
      }
    }
  }
}

}  // namespace zorbek::discovery
