/*
 * Detects whether an input repeats an earlier one, trying the cheap test first. A normalised path
 * key is looked up in a map; without a hit, earlier inputs with an equal digest are reopened along
 * with the current one and compared chunk by chunk until one matches. The index is updated after
 * these lookups, so an input is not matched against itself, and calls have to follow input order.
 */
#include "cli/progress/compare_repeat.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "util/path.hpp"

namespace zorbek::cli::progress {
namespace {

constexpr std::size_t k_compare_chunk = 8192;

// One side of a byte comparison: a buffer refilled from its file.
struct ChunkReader {
  platform::Sys* sys;
  int fd;
  std::array<char, k_compare_chunk> buffer{};
  std::size_t start = 0;
  std::size_t end = 0;
  bool eof = false;

  // Makes bytes available unless the file has ended; false on a read error.
  bool refill() {
    // Unconsumed bytes must stay, because a read overwrites the buffer from its start.
    if (start < end || eof) {
      return true;
    }
    for (;;) {
      const long got = sys->read(fd, buffer.data(), buffer.size());
      if (got < 0 && errno == EINTR) {
        continue;
      }
      if (got < 0) {
        return false;
      }
      start = 0;
      end = static_cast<std::size_t>(got);
      eof = got == 0;
      return true;
    }
  }
};

bool same_bytes(platform::Sys& sys, int a, int b) {
  ChunkReader left{&sys, a};
  ChunkReader right{&sys, b};
  for (;;) {
    if (!left.refill() || !right.refill()) {
      return false;
    }
    // After a successful refill, a side that has not ended holds at least one byte, so n below is
    // above zero and the loop advances. If just one side has ended, the lengths differ.
    if (left.eof || right.eof) {
      return left.eof && right.eof;
    }
    // Reads may return different amounts: with 8192 bytes on the left and 4096 on the right, 4096
    // are compared, then the right refills while the left still holds 4096.
    const std::size_t n = std::min(left.end - left.start, right.end - right.start);
    if (std::memcmp(left.buffer.data() + left.start, right.buffer.data() + right.start, n) != 0) {
      return false;
    }
    left.start += n;
    right.start += n;
  }
}

bool files_identical(platform::Sys& sys, const std::string& earlier, const std::string& current) {
  auto first = open_regular_file(sys, earlier);
  if (!first || !*first) {
    return false;
  }
  auto second = open_regular_file(sys, current);
  if (!second || !*second) {
    return false;
  }
  return same_bytes(sys, (*first)->get(), (*second)->get());
}

}  // namespace

std::string_view repeat_kind_text(RepeatKind kind) {
  switch (kind) {
    case RepeatKind::same_path: return "same path";
    case RepeatKind::identical_bytes: return "identical bytes";
    case RepeatKind::none: break;
  }
  return "";
}

std::string path_repeat_key(std::string_view path) {
  std::string key;
  bool first = true;
  // "a//b/./c" and "a/b/c" both give a, b and c joined by NUL bytes, while "./a" keeps its leading
  // "." and so differs from "a". A ".." is kept as an ordinary component.
  for (const std::string_view part : util::path_components(path, util::PathSeparators::Slash)) {
    if (first) {
      key.append(part);  // "", "." or a name: a leading root or "." counts
      first = false;
      continue;
    }
    if (part.empty() || part == ".") {
      continue;
    }
    key.push_back('\0');
    key.append(part);
  }
  return key;
}

platform::IoResult<std::optional<platform::UniqueFd>> open_regular_file(platform::Sys& sys, const std::string& path) {
  const int raw = sys.openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0);
  if (raw < 0) {
    if (errno == ELOOP) {
      return std::optional<platform::UniqueFd>();  // a link at the final name
    }
    return std::unexpected(platform::IoError::os(errno));
  }
  // Ownership is taken before the stat, so the early returns below close the descriptor.
  platform::UniqueFd fd(raw);
  auto status = platform::stat_fd(sys, fd.get());
  if (!status) {
    return std::unexpected(std::move(status).error());
  }
  if (!S_ISREG(status->st_mode)) {
    return std::optional<platform::UniqueFd>();
  }
  return std::optional<platform::UniqueFd>(std::move(fd));
}

InputRepeat find_repeated_input(platform::Sys& sys, RepeatIndex& repeats, std::string_view path,
                                const util::Digest32& digest, std::span<const std::string> earlier_paths,
                                std::size_t index) {
  std::string key = path_repeat_key(path);
  InputRepeat answer;
  if (const auto same = repeats.paths.find(key); same != repeats.paths.end()) {
    answer = InputRepeat{RepeatKind::same_path, same->second};
  }
  // A new digest gets an empty list here; the same reference later records this input.
  std::vector<std::size_t>& with_digest = repeats.digests[digest];
  if (answer.kind == RepeatKind::none) {
    const std::string current(path);
    for (const std::size_t earlier : with_digest) {
      if (earlier < earlier_paths.size() && files_identical(sys, earlier_paths[earlier], current)) {
        answer = InputRepeat{RepeatKind::identical_bytes, earlier};
        break;
      }
    }
  }
  // An existing key keeps its first index: when one path is given as inputs 0, 1 and 2, both
  // repeats name 0.
  repeats.paths.try_emplace(std::move(key), index);
  with_digest.push_back(index);
  return answer;
}

}  // namespace zorbek::cli::progress
