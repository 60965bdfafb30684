#pragma once
// Lowercase hexadecimal encoding of byte strings.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zorbek {

// Two lowercase hex digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// True when `text` is exactly `digits` lowercase hex digits (no uppercase).
bool is_lower_hex(std::string_view text, std::size_t digits);

// Decodes lowercase or uppercase hex; nullopt on odd length or a non-hex digit.
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace zorbek
