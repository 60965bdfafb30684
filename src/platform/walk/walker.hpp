#pragma once
// The gitignore-aware directory walker. It reads directories through
// descriptors (openat with O_NOFOLLOW, getdents), never follows a symbolic
// link (a link is reported as an entry, never entered), and decides for each
// entry below the root, in this order:
//   1. the caller's entry filter (false: skipped, a directory not entered);
//   2. the override globs (ignore: skipped; whitelist: kept, rules 3-4 not asked);
//   3. hidden entries (names beginning with '.'), when skipped;
//   4. ignore files: deeper directories first, then the root's parents, the
//      repository's info/exclude, the user's global excludes file; the first
//      source with a verdict decides.
// All state lives in the call: walks may run concurrently on many threads.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/walk/ignore.hpp"

namespace zorbek::platform {

enum class EntryKind : std::uint8_t { directory, regular, symlink, other };

// One entry as the filter and the visitor see it. The views live until the
// callback returns. `relative` is '/'-separated and empty for the root;
// `path` is the root path as given joined with `relative`.
struct WalkEntry {
  std::string_view path;
  std::string_view relative;
  std::string_view name;
  std::size_t depth = 0;
  EntryKind kind = EntryKind::regular;
  int parent_fd = -1;  // directory descriptor holding the entry; -1 for the root
  int root_fd = -1;
  IgnoreVerdict override_verdict = IgnoreVerdict::none;

  [[nodiscard]] bool is_directory() const { return kind == EntryKind::directory; }
};

// Which rules the walk applies. `standard_rules(on)` switches the whole
// group (hidden, .ignore, .gitignore, info/exclude, global excludes, parent
// ignore files) at once; the fields allow finer set-ups. Ignore files apply
// whether or not the root lies in a Git repository.
struct WalkOptions {
  bool skip_hidden = true;
  bool dot_ignore_files = true;
  bool gitignore_files = true;
  bool git_info_exclude = true;
  bool git_global_excludes = true;
  bool parent_ignore_files = true;
  // When set, used instead of the user's configured global excludes file
  // (tests set it to keep the machine's configuration out).
  std::optional<std::string> global_excludes_file;
  const OverrideGlobs* overrides = nullptr;  // not owned; may be null
  std::function<bool(const WalkEntry&)> filter;
  // Told of each ignore or configuration file that exists but could not be
  // used (not a regular file, too large, unreadable); the walk goes on as if
  // it were empty. Called on the walking thread; may be empty.
  std::function<void(const SkippedInput&)> on_skipped_input;

  WalkOptions& standard_rules(bool on);
};

// What the visitor asks of the walk after one entry.
enum class WalkStep : std::uint8_t { next, skip_children, stop };
enum class WalkOutcome : std::uint8_t { completed, stopped };

// A directory that could not be opened or read; `message` is
// "<path>: <system text>".
struct WalkError {
  std::string message;
};

using WalkVisitor = std::function<WalkStep(const WalkEntry&)>;

// Walks `root` (a directory; links in the root path itself are followed as
// the user gave them), calling `visit` for the root (depth 0) and then for
// every kept entry, a directory before its contents. Stops at the first
// error or when the visitor says stop.
[[nodiscard]] std::expected<WalkOutcome, WalkError> walk_tree(std::string_view root, const WalkOptions& options,
                                                              const WalkVisitor& visit);

}  // namespace zorbek::platform
