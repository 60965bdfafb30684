#pragma once
// Small text helpers of the command line: the printable form of typed values
// shown in errors, strict unsigned decimal reading and the similarity measure
// behind "did you mean" suggestions. UTF-8 checks and lossy decoding come
// from util/utf8.hpp.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace zorbek::cli::args {

// The lossy UTF-8 form with every control character escaped (C0 and DEL as \xNN,
// C1 as \u{NN}), so a typed value can never drive the user's terminal.
[[nodiscard]] std::string printable_text(std::string_view text);

// The command line's unsigned values: the strict decimal reader of util with
// an optional single leading "+". Empty when the text has another form or the
// value does not fit in 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

// Jaro similarity in [0, 1] over bytes.
[[nodiscard]] double jaro_similarity(std::string_view a, std::string_view b);

// The candidate most similar to `typed`, when one is similar enough (> 0.7).
[[nodiscard]] std::optional<std::string> best_suggestion(std::string_view typed,
                                                         std::span<const std::string> candidates);

}  // namespace zorbek::cli::args
