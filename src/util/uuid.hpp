#pragma once
// Random (version 4) UUIDs in their 36-character lowercase hyphenated form.

#include <expected>
#include <string>

namespace zorbek::util {

// Draws a UUID v4 from the system's random source. The error text names why
// the random source failed.
[[nodiscard]] std::expected<std::string, std::string> random_uuid_v4();

// True when `text` is a lowercase hyphenated UUID of version 4 and RFC 4122 variant.
[[nodiscard]] bool is_uuid_v4_text(std::string_view text);

}  // namespace zorbek::util
