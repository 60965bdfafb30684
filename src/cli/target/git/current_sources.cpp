#include "cli/target/git/current_sources.hpp"

#include "platform/fd/rooted_file.hpp"

namespace zorbek::cli::target::git {
namespace {

constexpr std::uint64_t k_max_line = 0xFFFFFFFFull;

std::unexpected<GitFailure> mismatch() {
  return git_failure(GitFailure::Code::Source, "Git changed-line range does not match current source bytes");
}

std::unexpected<GitFailure> too_many_lines() {
  return git_failure(GitFailure::Code::Source, "Python file has too many lines");
}

bool ends_source_line(std::string_view bytes, std::size_t at) {
  char byte = bytes[at];
  return byte == '\n' || (byte == '\r' && (at + 1 >= bytes.size() || bytes[at + 1] != '\n'));
}

// The two line counters as one walk over the bytes moves on.
struct LineCursor {
  std::string_view bytes;
  std::size_t at = 0;
  std::uint64_t git_line = 1;
  std::uint64_t source_line = 1;

  [[nodiscard]] bool at_end() const { return at >= bytes.size(); }
  void consume() {
    git_line += bytes[at] == '\n' ? 1 : 0;
    source_line += ends_source_line(bytes, at) ? 1 : 0;
    ++at;
  }
};

GitResult<platform::UniqueFd> open_root(const std::string& root) {
  auto fd = platform::open_directory(root);
  if (!fd) {
    return git_failure(GitFailure::Code::Io, fd.error().message);
  }
  return std::move(*fd);
}

// The current bytes of a file worth looking at: present, not empty, no NUL.
GitResult<std::optional<std::string>> usable_source(int root_fd, std::string_view path) {
  auto bytes = read_current_source(root_fd, path);
  if (!bytes || !*bytes) {
    return bytes;
  }
  if ((*bytes)->empty() || (*bytes)->find('\0') != std::string::npos) {
    return std::optional<std::string>();
  }
  return bytes;
}

}  // namespace

GitResult<std::vector<LineRange>> map_git_line_ranges(std::string_view bytes, const std::vector<LineRange>& ranges) {
  std::vector<LineRange> converted;
  converted.reserve(ranges.size());
  LineCursor cursor{bytes};
  for (const auto& range : ranges) {
    if (range.start == 0 || range.end < range.start) {
      return git_failure(GitFailure::Code::Output, "invalid Git line range");
    }
    while (cursor.git_line < range.start && !cursor.at_end()) {
      cursor.consume();
    }
    if (cursor.git_line != range.start || cursor.at_end()) {
      return mismatch();
    }
    std::uint64_t start = cursor.source_line;
    std::uint64_t last_source_line = 0;
    std::uint64_t last_git_line = 0;
    while (cursor.git_line <= range.end && !cursor.at_end()) {
      last_source_line = cursor.source_line;
      last_git_line = cursor.git_line;
      cursor.consume();
    }
    if (last_git_line != range.end) {
      return mismatch();
    }
    if (start > k_max_line || last_source_line > k_max_line) {
      return too_many_lines();
    }
    converted.push_back(LineRange{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(last_source_line)});
  }
  return converted;
}

std::uint64_t count_source_lines(std::string_view bytes) {
  if (bytes.empty()) {
    return 0;
  }
  std::uint64_t ends = 0;
  for (std::size_t at = 0; at + 1 < bytes.size(); ++at) {
    ends += ends_source_line(bytes, at) ? 1 : 0;
  }
  return ends + 1;
}

GitResult<std::optional<std::string>> read_current_source(int root_fd, std::string_view path) {
  auto bytes = platform::read_file_at(root_fd, path);
  if (bytes) {
    return std::optional<std::string>(std::move(*bytes));
  }
  if (bytes.error().kind == platform::RootedFileError::Kind::not_found) {
    return std::optional<std::string>();
  }
  return git_failure(GitFailure::Code::Io, bytes.error().message);
}

GitResult<ChangedLineMap> convert_changed_lines(const std::string& root, const ChangedLineMap& changed) {
  auto root_fd = open_root(root);
  if (!root_fd) {
    return std::unexpected(std::move(root_fd).error());
  }
  ChangedLineMap converted;
  for (const auto& [path, ranges] : changed) {
    auto bytes = usable_source(root_fd->get(), path);
    if (!bytes) {
      return std::unexpected(std::move(bytes).error());
    }
    if (!*bytes) {
      continue;
    }
    auto mapped = map_git_line_ranges(**bytes, ranges);
    if (!mapped) {
      return std::unexpected(std::move(mapped).error());
    }
    converted.emplace(path, std::move(*mapped));
  }
  return converted;
}

GitResult<ChangedLineMap> count_untracked_lines(const std::string& root, const std::vector<std::string>& paths) {
  auto root_fd = open_root(root);
  if (!root_fd) {
    return std::unexpected(std::move(root_fd).error());
  }
  ChangedLineMap counted;
  for (const auto& path : paths) {
    auto bytes = usable_source(root_fd->get(), path);
    if (!bytes) {
      return std::unexpected(std::move(bytes).error());
    }
    if (!*bytes) {
      continue;
    }
    std::uint64_t lines = count_source_lines(**bytes);
    if (lines > k_max_line) {
      return too_many_lines();
    }
    counted[path].push_back(LineRange{1, static_cast<std::uint32_t>(lines)});
  }
  return counted;
}

}  // namespace zorbek::cli::target::git
