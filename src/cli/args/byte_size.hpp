#pragma once
// Byte-size option values: a decimal count with an optional case-sensitive
// unit (B, KB, MB, GB in powers of 1000; KiB, MiB, GiB in powers of 1024).

#include <cstdint>
#include <expected>
#include <string_view>

#include "cli/args/cli_error.hpp"

namespace zorbek::cli::args {

// The byte count, or `InvalidValue` carrying the text and the option name
// unchanged. Refuses signs other than one leading "+", spaces, fractions,
// other units, an empty number and any value or product beyond 64 bits.
[[nodiscard]] std::expected<std::uint64_t, CliError> parse_byte_size(std::string_view text, std::string_view option);

}  // namespace zorbek::cli::args
