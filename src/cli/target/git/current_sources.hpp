#pragma once
// Bringing Git's changed lines to the files as they are now. Git ends a line
// only at a line feed; the program also ends one at a carriage return that no
// line feed follows. These functions read the working tree below the root
// (never through a link, never from a FIFO); they block.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/git/git_paths.hpp"
#include "cli/target/git/types.hpp"

namespace zorbek::cli::target::git {

// Git ranges (ascending, not overlapping) of one file's bytes in the
// program's numbering, in one pass. Fails with "invalid Git line range"
// (Output), "Git changed-line range does not match current source bytes" or
// "Python file has too many lines" (both Source).
[[nodiscard]] GitResult<std::vector<LineRange>> map_git_line_ranges(std::string_view bytes,
                                                                    const std::vector<LineRange>& ranges);

// The program's line number of the last byte (one more than the line ends
// before it); 0 for no bytes.
[[nodiscard]] std::uint64_t count_source_lines(std::string_view bytes);

// A file below an open root: its bytes, or nothing when it does not exist or
// the path is not a plain root-relative path. Other failures (a link, a FIFO,
// a read error) fail (Io) with their text.
[[nodiscard]] GitResult<std::optional<std::string>> read_current_source(int root_fd, std::string_view path);

// Every entry of `changed` renumbered against the current file; files that are
// gone, empty or hold a NUL byte are dropped.
[[nodiscard]] GitResult<ChangedLineMap> convert_changed_lines(const std::string& root, const ChangedLineMap& changed);

// One whole-file range (1, line count) per readable file of `paths`; files
// that are gone, empty or hold a NUL byte are left out.
[[nodiscard]] GitResult<ChangedLineMap> count_untracked_lines(const std::string& root,
                                                              const std::vector<std::string>& paths);

}  // namespace zorbek::cli::target::git
