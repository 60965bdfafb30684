/*
 * Turns an option's text into a byte count by cutting off the first unit in a fixed table that the
 * text ends with, reading the rest as a decimal number and multiplying the two. Any failure
 * becomes one error value that carries the whole original text.
 */
#include "cli/args/byte_size.hpp"

#include <array>
#include <string>
#include <utility>

#include "cli/args/text.hpp"

namespace zorbek::cli::args {
namespace {

struct ByteUnit {
  std::string_view suffix;
  std::uint64_t factor;
};

// Longest suffixes first, so "1GiB" is never read as "1Gi" bytes and "1GB"
// never as "1G" bytes.
constexpr std::array<ByteUnit, 7> k_byte_units{{
    {"GiB", 1073741824},
    {"MiB", 1048576},
    {"KiB", 1024},
    {"GB", 1000000000},
    {"MB", 1000000},
    {"KB", 1000},
    {"B", 1},
}};

}  // namespace

std::expected<std::uint64_t, CliError> parse_byte_size(std::string_view text, std::string_view option) {
  std::string_view number = text;
  std::uint64_t factor = 1;
  for (const ByteUnit& unit : k_byte_units) {
    if (text.ends_with(unit.suffix)) {
      number = text.substr(0, text.size() - unit.suffix.size());
      factor = unit.factor;
      break;
    }
  }
  std::optional<std::uint64_t> count = parse_unsigned_decimal(number);
  // Dividing first keeps the product from wrapping: with GiB the limit is 17179869183, so
  // 17179869184GiB, exactly 2^64, is refused.
  if (!count || *count > UINT64_MAX / factor) {
    return std::unexpected(invalid_value_error(std::string(text), std::string(option), ValueKind::ByteSize));
  }
  return *count * factor;
}

}  // namespace zorbek::cli::args
