#pragma once
// Reading files under a directory descriptor without leaving it: every
// component is opened relative to its parent with O_NOFOLLOW, so a symbolic
// link anywhere on the way is refused instead of followed, and a FIFO, socket
// or device is refused instead of opened for reading (no blocking, no
// endless input).

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/fd/unique_fd.hpp"
#include "util/hash.hpp"

namespace zorbek::platform {

// Why a rooted read failed. `not_found`: nothing at the path (or a component
// on the way is missing or not a directory). `not_regular`: the entry is a
// directory, link, FIFO, socket or device; `message` names which.
// `too_large`: a bounded read met more bytes than it allows. `io`: any other
// failure, `message` carries the system text.
struct RootedFileError {
  enum class Kind : std::uint8_t { not_found, not_regular, too_large, io };
  Kind kind = Kind::io;
  std::string message;
};

// Opens `path` (absolute or relative to the working directory, links
// followed as the user gave it) as a directory descriptor.
[[nodiscard]] std::expected<UniqueFd, RootedFileError> open_directory(std::string_view path);

// Reads the whole regular file at the '/'-separated relative `path` below
// `dir_fd`. Empty, "." and ".." components are refused as `not_found`.
[[nodiscard]] std::expected<std::string, RootedFileError> read_file_at(int dir_fd, std::string_view path);

// Whether the last component of a path given whole may be a symbolic link.
enum class FinalLink : std::uint8_t { follow, refuse };

// Reads the whole regular file at `path` (absolute or relative to the working
// directory), for inputs that live outside any root, such as the user's own
// configuration. The directories on the way are followed as given; the last
// component is followed or refused as `link` says. A FIFO, socket or device is
// refused without being waited on, and a file of more than `max_bytes` bytes
// is refused as `too_large` (it is never read past that bound).
[[nodiscard]] std::expected<std::string, RootedFileError> read_bounded_file(std::string_view path,
                                                                            std::size_t max_bytes, FinalLink link);

// `read_file_at` with the bound of `read_bounded_file`.
[[nodiscard]] std::expected<std::string, RootedFileError> read_bounded_file_at(int dir_fd, std::string_view path,
                                                                               std::size_t max_bytes);

// BLAKE3 of the regular file at `path` below `dir_fd`, read in blocks.
[[nodiscard]] std::expected<util::Digest32, RootedFileError> hash_file_at(int dir_fd, std::string_view path);

// What kind of entry `st_mode` describes, as a word for messages
// ("FIFO", "socket", "character device", ...).
[[nodiscard]] std::string_view file_kind_word(unsigned mode);

}  // namespace zorbek::platform
