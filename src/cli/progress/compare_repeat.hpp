#pragma once
// Whether a `progress` input repeats an earlier one: by path first (two
// paths are the same when their '/'-separated components are equal, with
// repeated separators and "." components after the first not counting; no
// file-system lookup), then by content (an equal SHA-256 digest proposes an
// earlier input, and a byte-for-byte comparison of both files on disk
// confirms it). A repeat is only worth a warning; the series is unchanged.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::progress {

enum class RepeatKind : std::uint8_t { none, same_path, identical_bytes };

// "same path", "identical bytes" (none has no text and is never shown).
[[nodiscard]] std::string_view repeat_kind_text(RepeatKind kind);

// The answer for one input: the kind and, unless none, the index (from 0)
// of the earlier input it repeats.
struct InputRepeat {
  RepeatKind kind = RepeatKind::none;
  std::size_t earlier = 0;
  bool operator==(const InputRepeat&) const = default;
};

// Owned by the command for the whole series. `paths` maps a path's
// component key to the first input given with it; `digests` maps a digest
// to every input (in order) whose load produced it.
struct RepeatIndex {
  std::map<std::string, std::size_t> paths;
  std::map<util::Digest32, std::vector<std::size_t>> digests;
};

// The key under which equal paths find each other.
[[nodiscard]] std::string path_repeat_key(std::string_view path);

// Answers for input `index` (with `path` and `digest`) against the earlier
// inputs, whose paths `earlier_paths` holds in input order, then records it.
// Files that cannot be opened or read, or are not regular files, are passed
// over silently. `sys` serves the reopened files.
[[nodiscard]] InputRepeat find_repeated_input(platform::Sys& sys, RepeatIndex& repeats, std::string_view path,
                                              const util::Digest32& digest, std::span<const std::string> earlier_paths,
                                              std::size_t index);

// Opens `path` for reading without following a final link and without
// waiting on a FIFO; anything but a regular file answers none (the
// descriptor already closed).
[[nodiscard]] platform::IoResult<std::optional<platform::UniqueFd>> open_regular_file(platform::Sys& sys,
                                                                                      const std::string& path);

}  // namespace zorbek::cli::progress
