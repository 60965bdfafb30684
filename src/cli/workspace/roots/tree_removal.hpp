#pragma once
// The one removal engine for trees inside the managed root: claimed run
// roots, the shared snapshot and worker directories. It never follows links,
// never leaves the file system it started on, opens every object relative to
// its parent's descriptor, checks identities right before each unlink, keeps
// a run root's control markers until everything else is gone (a directory
// standing at a marker's name is emptied like the rest), and works in slices
// of at most 5 s and 50,000 examined entries. Directories are given u+rwx
// before they are emptied, so trees left at 0555 or 0000 go too.
//
// The walk's cursor holds 4096 directories and 65,536 bytes of names. A
// chain deeper than that, as a test may leave one, is not refused: the
// directory past the limit is moved (by identity, never replacing a name)
// to the root under a fresh ".zorbek-deep-" name and removed from there, so
// any depth goes in linear time. The walk climbs back through "..", proven
// to be the directory it came from.
//
// Linux has no deletion through a handle: "deleting by handle" here is
// proving that the name still holds the held descriptor's object (device and
// inode) and then unlinking the name. Only processes of the same user can
// swap the name in between (everything is 0700); an accepted degradation.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/workspace/roots/coordinator.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::chrono::nanoseconds k_cleanup_slice_limit = std::chrono::seconds(5);
inline constexpr std::uint64_t k_cleanup_slice_entries = 50'000;
inline constexpr std::size_t k_cleanup_depth_limit = 4096;
inline constexpr std::uint64_t k_cleanup_cursor_limit = 65'536;
inline constexpr std::chrono::nanoseconds k_janitor_removal_budget = std::chrono::seconds(30);
inline constexpr std::chrono::nanoseconds k_managed_child_budget = std::chrono::seconds(60);

struct RemovalProgress {
  std::uint64_t examined = 0;
  std::uint64_t removed = 0;
  bool operator==(const RemovalProgress&) const = default;
};

// Sums of slices saturate instead of failing.
[[nodiscard]] RemovalProgress add_progress_saturating(const RemovalProgress& a, const RemovalProgress& b);

enum class SliceOutcome : std::uint8_t { MoreWork, Complete };

struct SliceResult {
  RemovalProgress progress;
  platform::IoResult<SliceOutcome> outcome;
};

enum class TreeRemovalState : std::uint8_t { Incomplete, Complete, Failed };

struct TreeRemovalResult {
  RemovalProgress progress;
  TreeRemovalState state = TreeRemovalState::Incomplete;
  std::optional<platform::IoError> error;  // set when Failed
};

// What the owner release or the janitor hands to the engine: the root
// directory as it was claimed and, for a run root, its lease. Using a
// handle for the final unlink empties its slot; a failure before that point
// leaves the slot present, so the caller can give the capability back.
struct DeletionCapability {
  bool used = false;  // false: the root is opened by name and identity
  platform::UniqueFd root;
  bool root_present = false;
  platform::UniqueFd lease;
  bool lease_present = false;
};

// The monotonic clock and budget of one slice.
struct SliceClock {
  util::MonotonicClock clock = &std::chrono::steady_clock::now;
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds budget{0};
  // "cleanup slice cooperative deadline reached" once the elapsed time is
  // not below the budget.
  [[nodiscard]] platform::IoResult<void> check() const;
  [[nodiscard]] bool expired() const;
};

// One slice over the entry `name` of `parent`.
[[nodiscard]] SliceResult remove_tree_slice(platform::Sys& sys, int parent, const std::string& name,
                                            const std::optional<platform::ManagedObjectIdentity>& expected,
                                            std::chrono::nanoseconds budget, DeletionCapability& capability,
                                            util::MonotonicClock clock = &std::chrono::steady_clock::now);

// Slices until the tree is gone or `budget` is spent.
[[nodiscard]] TreeRemovalResult remove_tree_within_budget(
    platform::Sys& sys, int parent, const std::string& name,
    const std::optional<platform::ManagedObjectIdentity>& expected, std::chrono::nanoseconds budget,
    DeletionCapability& capability, util::MonotonicClock clock = &std::chrono::steady_clock::now);

// A directory child opened for emptying: a real directory (no link), given
// u+rwx, of the `expected` identity when one is given.
[[nodiscard]] platform::IoResult<platform::UniqueFd> open_checked_cleanup_directory(
    platform::Sys& sys, int dir, const std::string& name,
    const std::optional<platform::ManagedObjectIdentity>& expected, const SliceClock& clock);

struct MarkerRemoval {
  std::uint64_t removed = 0;
  bool deadline_stopped = false;
};

// Removes the retain, heartbeat, cleanup-ready and lease markers of `root`,
// in that order; a marker already gone is skipped.
[[nodiscard]] platform::IoResult<MarkerRemoval> remove_control_markers(platform::Sys& sys, int root,
                                                                       const SliceClock& clock,
                                                                       DeletionCapability& capability);

// Unlinks the (empty) root directory itself.
[[nodiscard]] platform::IoResult<void> remove_claimed_root(
    platform::Sys& sys, int parent, const std::string& name,
    const std::optional<platform::ManagedObjectIdentity>& expected, const SliceClock& clock,
    DeletionCapability& capability);

struct JanitorRemovalContext {
  int managed_root = -1;
  std::chrono::steady_clock::time_point janitor_start;
  util::MonotonicClock clock = &std::chrono::steady_clock::now;
};

struct JanitorRemovalFinished {};
struct JanitorRemovalNotFinished {
  std::uint64_t removed = 0;
};
using JanitorRemovalOutcome = std::variant<JanitorRemovalFinished, JanitorRemovalNotFinished, platform::IoError>;

// One slice over a claimed entry of the managed root, its budget 30 s less
// the time since the janitor started.
[[nodiscard]] JanitorRemovalOutcome janitor_removal_slice(platform::Sys& sys, const JanitorRemovalContext& context,
                                                          const std::string& name,
                                                          const platform::ManagedObjectIdentity& identity,
                                                          DeletionCapability& capability);

// Removes a managed child directory (the shared snapshot or a worker)
// within 60 s: `child` is its open directory, `parent` its parent's, `path`
// its text for messages. Both descriptors must be open.
[[nodiscard]] std::expected<void, WorkspaceError> remove_managed_child(
    platform::Sys& sys, platform::UniqueFd child, int parent, const std::string& name, std::string_view path,
    util::MonotonicClock clock = &std::chrono::steady_clock::now);

}  // namespace zorbek::cli::workspace
