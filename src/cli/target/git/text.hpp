#pragma once
// Byte-text helper of the Git side for what Git prints as plain ASCII
// answers. UTF-8 checks, lossy decoding and Unicode white space come from
// util/utf8.hpp.

#include <string_view>

namespace zorbek::cli::target::git {

// `text` without ASCII white space (space, tab, line feed, form feed, carriage
// return) at either end.
[[nodiscard]] std::string_view trim_ascii_whitespace(std::string_view text);

}  // namespace zorbek::cli::target::git
