#pragma once
// Byte-text helpers of the Git side: UTF-8 checks on paths Git prints, and the
// lossy decoding used for what Git writes to standard error.

#include <string>
#include <string_view>
#include <vector>

namespace zorbek::cli::target::git {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values
// above U+10FFFF).
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// `bytes` as UTF-8 with every ill-formed sequence (each maximal invalid
// subpart) replaced by U+FFFD.
[[nodiscard]] std::string decode_utf8_lossy(std::string_view bytes);

// `text` (valid UTF-8) without Unicode White_Space at either end.
[[nodiscard]] std::string_view trim_unicode_whitespace(std::string_view text);

// The pieces of `text` (valid UTF-8) between runs of Unicode White_Space.
[[nodiscard]] std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// `text` without ASCII white space (space, tab, line feed, form feed, carriage
// return) at either end.
[[nodiscard]] std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace zorbek::cli::target::git
