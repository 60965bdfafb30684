#pragma once
// The files SQLite keeps beside a database ("-journal", "-wal", "-shm"), as
// they must be before SQLite or a copy of ours touches them.
//
// SQLite opens a side file without asking what it is: a FIFO there blocks
// the open for good, a device is read as an endless log, a link writes
// wherever it points. Each side file is therefore looked at, without
// following a link or opening it, before anything else opens the database:
// absent, or a regular file of bounded size, or refused by name.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/fd/sys.hpp"

namespace zorbek::cli::sqlite {

// The largest side file each store accepts: a session's log may hold many
// versions of its pages, a review store's journal at most its 16 MiB.
struct SideFileLimit {
  std::uint64_t bytes = 0;
};

// One side file that may not be opened, or that could not be looked at.
struct SideFileError {
  std::string path;
  // "is a FIFO", "is a symbolic link", "is larger than N bytes", or the
  // system's text of a failed look.
  std::string problem;
  // The errno of a look that failed; 0 for a refusal of what was seen.
  int error_number = 0;
  bool operator==(const SideFileError&) const = default;
  // "<path> is a FIFO, not a regular file", "<path> is larger than N bytes", ...
  [[nodiscard]] std::string text() const { return path + " " + problem; }
};

// What a file's mode says it is, for refusals: "a FIFO", "a character
// device", "a directory", "a symbolic link", ...
[[nodiscard]] std::string_view file_kind_text(unsigned mode);

// Looks at `path` without following a link: nothing when it is absent or a
// regular file of at most `limit` bytes, else the refusal.
[[nodiscard]] std::expected<void, SideFileError> check_side_file(platform::Sys& sys, const std::string& path,
                                                                 SideFileLimit limit);

// `check_side_file` for "-journal", "-wal" and "-shm" beside `database`, in
// this order; the first refusal.
[[nodiscard]] std::expected<void, SideFileError> check_side_files(platform::Sys& sys, std::string_view database,
                                                                  SideFileLimit limit);

}  // namespace zorbek::cli::sqlite
