#pragma once
// A JSON number as the readers see it. Integers that fit 64 bits keep their
// exact value; a number with a fraction or an exponent, or an integer beyond
// the 64-bit ranges, is floating. Integer text whose magnitude fits 128 bits
// also keeps its exact wide value, so 128-bit fields read it exactly.

#include <cstdint>
#include <optional>

#include "json/error.hpp"

namespace zorbek::json {

using Int128 = __int128;
using UInt128 = unsigned __int128;

struct Number {
  enum class Kind : std::uint8_t { unsigned_int, signed_int, floating };
  Kind kind = Kind::unsigned_int;
  std::uint64_t unsigned_int = 0;  // kind unsigned_int
  std::int64_t signed_int = 0;     // kind signed_int (always negative)
  double floating = 0.0;           // kind floating
  // Integer text (no fraction, no exponent) whose magnitude fits 128 bits.
  bool wide = false;
  bool negative = false;
  UInt128 magnitude = 0;

  static Number of_unsigned(std::uint64_t v);
  static Number of_signed(std::int64_t v);  // any sign; non-negative becomes unsigned_int
  static Number of_float(double v);
  static Number of_uint128(UInt128 v);

  // The value as a signed or unsigned 128-bit integer, when it is one.
  [[nodiscard]] std::optional<Int128> as_int128() const;
  [[nodiscard]] std::optional<UInt128> as_uint128() const;
  // How the value is named in an invalid-type or invalid-value message.
  [[nodiscard]] Unexpected unexpected() const;

  friend bool operator==(const Number&, const Number&) = default;
};

// Decimal text of 128-bit integers (fmt 9 has no 128-bit formatting).
[[nodiscard]] std::string to_decimal(Int128 v);
[[nodiscard]] std::string to_decimal(UInt128 v);

inline Number Number::of_unsigned(std::uint64_t v) {
  Number n;
  n.kind = Kind::unsigned_int;
  n.unsigned_int = v;
  n.wide = true;
  n.magnitude = v;
  return n;
}

inline Number Number::of_signed(std::int64_t v) {
  if (v >= 0) {
    return of_unsigned(static_cast<std::uint64_t>(v));
  }
  Number n;
  n.kind = Kind::signed_int;
  n.signed_int = v;
  n.wide = true;
  n.negative = true;
  n.magnitude = static_cast<UInt128>(-(static_cast<Int128>(v)));
  return n;
}

inline Number Number::of_float(double v) {
  Number n;
  n.kind = Kind::floating;
  n.floating = v;
  return n;
}

inline std::optional<Int128> Number::as_int128() const {
  constexpr UInt128 k_max = static_cast<UInt128>(1) << 127;
  if (!wide) {
    return std::nullopt;
  }
  if (negative) {
    if (magnitude > k_max) {
      return std::nullopt;
    }
    return magnitude == k_max ? static_cast<Int128>(-1) - static_cast<Int128>(k_max - 1)
                              : -static_cast<Int128>(magnitude);
  }
  if (magnitude >= k_max) {
    return std::nullopt;
  }
  return static_cast<Int128>(magnitude);
}

inline std::optional<UInt128> Number::as_uint128() const {
  if (!wide || (negative && magnitude != 0)) {
    return std::nullopt;
  }
  return magnitude;
}

inline Unexpected Number::unexpected() const {
  switch (kind) {
    case Kind::unsigned_int: return Unexpected::of_unsigned(unsigned_int);
    case Kind::signed_int: return Unexpected::of_signed(signed_int);
    case Kind::floating: return Unexpected::of_float(floating);
  }
  return Unexpected::of_float(floating);
}

}  // namespace zorbek::json
