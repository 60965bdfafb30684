/*
 * Builds numbers from unsigned 128-bit values and prints 128-bit integers, signed ones through the
 * unsigned overload.
 */
#include "json/number.hpp"

#include <algorithm>

namespace zorbek::json {

Number Number::of_uint128(UInt128 v) {
  if (v <= UINT64_MAX) {
    return of_unsigned(static_cast<std::uint64_t>(v));
  }
  Number n;
  n.kind = Kind::floating;
  // May round; magnitude keeps the exact value.
  n.floating = static_cast<double>(v);
  n.wide = true;
  n.magnitude = v;
  return n;
}

std::string to_decimal(UInt128 v) {
  char buf[40];
  char* end = buf + sizeof buf;
  char* p = end;
  // Runs once even for zero, giving "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  return std::string(p, end);
}

std::string to_decimal(Int128 v) {
  if (v >= 0) {
    return to_decimal(static_cast<UInt128>(v));
  }
  // Subtracting as unsigned avoids overflow at -2^127, whose positive counterpart exceeds Int128.
  return "-" + to_decimal(static_cast<UInt128>(0) - static_cast<UInt128>(v));
}

}  // namespace zorbek::json
