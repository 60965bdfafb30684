#pragma once
// Readers of the two diff outputs that tell which lines of tracked files
// changed: the unified hunk diff (old side "a/", new side "b/") and the
// NUL-separated numstat listing. Both add to collections the caller owns; on a
// failure what was added stays, and the caller drops both collections. Their
// own failures are Output; a path the filter refuses fails as the filter says.

#include <optional>
#include <string>
#include <string_view>

#include "cli/target/git/git_paths.hpp"
#include "cli/target/git/types.hpp"

namespace zorbek::cli::target::git {

// For every Python file of the diff, appends the new-side range of each hunk
// (Git's numbering: only a line feed ends a line) to its entry in `changed`,
// and puts a deleted Python file ("+++ /dev/null") into `lineless`.
[[nodiscard]] GitResult<void> parse_hunk_diff(std::string_view output, ChangedLineMap& changed,
                                              LinelessPathSet& lineless, const GitPathFilter& filter);

// The path of one "--- " or "+++ " header (text after the four bytes):
// unquoted, "a/" or "b/" dropped, through the filter. Nothing for
// "/dev/null" and for a skipped path.
[[nodiscard]] GitResult<std::optional<std::string>> parse_diff_header_path(std::string_view header,
                                                                           const GitPathFilter& filter);

// Puts every Python path of a binary numstat record (both counts "-") into
// `lineless`; other records are only checked for their form.
[[nodiscard]] GitResult<void> parse_numstat(std::string_view output, LinelessPathSet& lineless,
                                            const GitPathFilter& filter);

// Unsigned 32-bit decimal: ASCII digits with an optional leading "+".
[[nodiscard]] std::optional<std::uint32_t> parse_u32_decimal(std::string_view text);

}  // namespace zorbek::cli::target::git
