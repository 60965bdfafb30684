/*
 * Turns duration text into whole seconds plus leftover nanoseconds. One string_view is walked from
 * front to back: the helpers cut what they consume off its front, and take_span adds each span's
 * length to a shared 128-bit total. That total is split only once the text is used up, so a bad
 * span anywhere yields no value at all.
 */
#include "cli/args/duration.hpp"

#include "util/decimal.hpp"

namespace zorbek::cli::args {
namespace {

using u128 = unsigned __int128;

constexpr std::uint64_t k_nanos_per_second = 1000000000;

struct DurationUnit {
  std::string_view name;
  std::uint64_t nanos;  // length of one unit in nanoseconds
};

constexpr std::uint64_t sec(std::uint64_t s) { return s * k_nanos_per_second; }

// Names are compared whole, so the order of entries does not matter, but case does: "m" is a
// minute and "M" a month. A month is 30.44 days and a year 365.25 days, so twelve months come out
// 2592 seconds longer than one year.
constexpr DurationUnit k_duration_units[] = {
    {"nsec", 1},
    {"ns", 1},
    {"nanos", 1},
    {"usec", 1000},
    {"us", 1000},
    {"\xC2\xB5s", 1000},
    {"msec", 1000000},
    {"ms", 1000000},
    {"millis", 1000000},
    {"seconds", sec(1)},
    {"second", sec(1)},
    {"secs", sec(1)},
    {"sec", sec(1)},
    {"s", sec(1)},
    {"minutes", sec(60)},
    {"minute", sec(60)},
    {"mins", sec(60)},
    {"min", sec(60)},
    {"m", sec(60)},
    {"hours", sec(3600)},
    {"hour", sec(3600)},
    {"hrs", sec(3600)},
    {"hr", sec(3600)},
    {"h", sec(3600)},
    {"days", sec(86400)},
    {"day", sec(86400)},
    {"d", sec(86400)},
    {"weeks", sec(604800)},
    {"week", sec(604800)},
    {"wks", sec(604800)},
    {"wk", sec(604800)},
    {"w", sec(604800)},
    {"months", sec(2630016)},
    {"month", sec(2630016)},
    {"M", sec(2630016)},
    {"years", sec(31557600)},
    {"year", sec(31557600)},
    {"yrs", sec(31557600)},
    {"yr", sec(31557600)},
    {"y", sec(31557600)},
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Unit texts are ASCII letters, plus the two bytes of the micro sign.
bool is_unit_byte(char c) {
  // Where char is signed, a byte such as 0xC2 is negative and would never equal the constants
  // below.
  auto b = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || b == 0xC2 || b == 0xB5;
}

void skip_space(std::string_view& s) {
  while (!s.empty() && is_space(s.front())) {
    s.remove_prefix(1);
  }
}

std::string_view take_while(std::string_view& s, bool (*pred)(char)) {
  std::size_t n = 0;
  while (n < s.size() && pred(s[n])) {
    ++n;
  }
  std::string_view taken = s.substr(0, n);
  s.remove_prefix(n);
  return taken;
}

std::optional<std::uint64_t> unit_nanos(std::string_view name) {
  for (const DurationUnit& unit : k_duration_units) {
    if (unit.name == name) {
      return unit.nanos;
    }
  }
  return std::nullopt;
}

// Upper bound on total nanoseconds: 64-bit seconds plus the sub-second part.
constexpr u128 k_max_total = static_cast<u128>(UINT64_MAX) * k_nanos_per_second + (k_nanos_per_second - 1);

// One span: number, optional fraction, unit. Adds its length to `total`.
bool take_span(std::string_view& s, u128& total) {
  std::string_view whole = take_while(s, is_digit);
  if (whole.empty()) {
    return false;
  }
  std::string_view fraction;
  if (!s.empty() && s.front() == '.') {
    s.remove_prefix(1);
    fraction = take_while(s, is_digit);
    if (fraction.empty()) {
      return false;
    }
  }
  skip_space(s);
  // The name runs to the first byte that is not a unit byte, so "1h30m" splits at the 3, while
  // "1hm" looks up "hm" and fails. A number without a unit looks up an empty name and fails too.
  std::optional<std::uint64_t> nanos = unit_nanos(take_while(s, is_unit_byte));
  if (!nanos) {
    return false;
  }
  const std::optional<u128> count = util::parse_unsigned_decimal<u128>(whole, util::PlusSign::Refused);
  // Dividing the limit first keeps the product below within k_max_total.
  if (!count || *count > k_max_total / *nanos) {
    return false;
  }
  u128 value = *count * *nanos;
  if (!fraction.empty()) {
    // Digits past the eighteenth cannot change whole nanoseconds of any unit.
    const std::string_view kept = fraction.substr(0, 18);
    u128 denominator = 1;
    for (std::size_t i = 0; i < kept.size(); ++i) {
      denominator *= 10;
    }
    // For "1.5h" this adds 5 * 3600000000000 / 10, which is 30 minutes. Multiplying before
    // dividing keeps the precision, and eighteen digits times a year's nanoseconds still fit in
    // 128 bits.
    value += util::parse_unsigned_decimal<u128>(kept, util::PlusSign::Refused).value_or(0) * *nanos / denominator;
  }
  total += value;
  return total <= k_max_total;
}

}  // namespace

std::optional<core::Duration> parse_duration_text(std::string_view text) {
  // A bare zero has no unit, so take_span would refuse it.
  if (text == "0") {
    return core::Duration{};
  }
  std::string_view rest = text;
  skip_space(rest);
  // Blank text would otherwise skip the loop and pass as a zero duration.
  if (rest.empty()) {
    return std::nullopt;
  }
  u128 total = 0;
  while (!rest.empty()) {
    if (!take_span(rest, total)) {
      return std::nullopt;
    }
    skip_space(rest);
  }
  return core::Duration{static_cast<std::uint64_t>(total / k_nanos_per_second),
                        static_cast<std::uint32_t>(total % k_nanos_per_second)};
}

}  // namespace zorbek::cli::args
