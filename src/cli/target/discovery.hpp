#pragma once
// Python file discovery: every regular file under the selection root that
// target resolution may name, found by walking the tree with the project's
// ignore rules, the --include/--exclude globs, the built-in workspace policy
// and a target filter that keeps the walk to what the selection can reach.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/target/resolve.hpp"
#include "cli/target/selection.hpp"
#include "platform/walk/walker.hpp"

namespace zorbek::cli::target {

// Optional bound of one discovery: at most `max_files` distinct files, and a
// probe asked before every entry; with a limit only Python files count.
struct DiscoveryLimit {
  std::size_t max_files = 0;
  std::function<bool()> cancelled;
};

struct DiscoveryError {
  enum class Kind : std::uint8_t {
    InvalidGlob,
    Walk,
    NonUtf8Path,
    CancelledOrLimit,
    OutsideRoot,
    NotPortable,
    // Linux: an explicit file or line target that is a FIFO, socket or device.
    NotRegularFile,
  };
  Kind kind = Kind::Walk;
  std::string text;  // glob or walk error text, or the path concerned

  [[nodiscard]] std::string display() const;
  friend bool operator==(const DiscoveryError&, const DiscoveryError&) = default;
};

// Where the walk takes the user's global Git excludes file from; tests pin
// it ("" means none) so that the machine's configuration stays out. The walk
// with the standard ignore rules tells `on_skipped_input` (when set) of each
// ignore or Git configuration file it had to go on without.
struct DiscoverySetup {
  std::optional<std::string> global_excludes_file;
  std::function<void(const platform::SkippedInput&)> on_skipped_input;
};

// The keys that keep the walk to the reachable part of the tree.
struct TargetFilter {
  std::set<std::string, std::less<>> source_keys;
  std::set<std::string, std::less<>> file_keys;
  std::set<std::string, std::less<>> directory_keys;
};

// True for the tool and environment directory names that are never walked
// or copied ("env", ".git", "venv", ".tox", ".nox", ".venv", ".pyre",
// ".pytype", "__pycache__", ".mypy_cache", ".ruff_cache", ".pytest_cache"),
// compared ASCII case-insensitively.
[[nodiscard]] bool is_builtin_excluded_name(std::string_view name);

// The filter of a selection, or nullopt when the whole tree must be walked.
[[nodiscard]] std::optional<TargetFilter> build_target_filter(const Selection& selection);

// Includes as given, then each exclude with "!" in front.
[[nodiscard]] std::expected<platform::OverrideGlobs, DiscoveryError> build_override_matcher(
    const std::vector<std::string>& includes, const std::vector<std::string>& excludes);

// The keep-or-prune decision for one walk entry.
[[nodiscard]] bool discovery_entry_filter(const platform::WalkEntry& entry, const TargetFilter* filter);

// The discovered files in path order, or the first error.
[[nodiscard]] std::expected<std::vector<DiscoveredFile>, DiscoveryError> discover_python_files(
    const Selection& selection, const std::optional<DiscoveryLimit>& limit = std::nullopt,
    const DiscoverySetup& setup = {});

}  // namespace zorbek::cli::target
