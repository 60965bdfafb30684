#pragma once
// Walking and removing whole trees under a worker-root capability without
// recursion and without following links: one explicit stack of directory
// frames, at most 128 levels below the root. Before a directory is emptied
// its owner gets read, write and search permission back, so trees a test
// left at 0555 or 0000 are removed too.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/workspace/copy_footprint.hpp"
#include "cli/workspace/worker_root.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::uint64_t k_worker_tree_depth_limit = 128;

// `name` under the root-relative directory `base` ("" is the root).
[[nodiscard]] std::string join_relative_path(std::string_view base, std::string_view name);

enum class WorkerEntryKind : std::uint8_t { File, Directory, Other };

struct WorkerTreeEntry {
  std::string path;  // the root path joined with the entry's names
  // Root-relative with '/' separators; none when a name on the way is not
  // valid UTF-8.
  std::optional<std::string> relative_path;
  WorkerEntryKind kind = WorkerEntryKind::Other;
  bool operator==(const WorkerTreeEntry&) const = default;
};

struct StatedWorkerTreeEntry {
  WorkerTreeEntry entry;
  struct stat status {};  // the entry itself as listed, links not followed
};

// Every entry below the root, sorted by `path` component by component, with
// each entry's status from the walk's own inspection. Links are listed as
// `Other` and never entered.
// A directory its owner may not list or search (a test left it at 0000 or
// 0300) is given u+rwx so that the walk gets in; its status stays the one
// found, and the caller puts the mode back (the reset restores the
// snapshot's).
[[nodiscard]] WorkspaceResult<std::vector<StatedWorkerTreeEntry>> enumerate_worker_tree_with_status(
    const WorkerRootCapability& capability);

// Opens the child directory `name` of `parent`, just inspected as
// `status`, for a walk: one its owner may not read or search (a test left it
// at 0000 or 0300) is given u+rwx so that the walk gets in (the caller puts
// the mode back). A link at the name is `InvalidPath`.
[[nodiscard]] WorkspaceResult<platform::UniqueFd> open_walked_directory(platform::Sys& sys, int parent,
                                                                        const std::string& name,
                                                                        const struct stat& status,
                                                                        std::string_view display);

// Removes the entry `name` of `parent` and everything below it; an entry
// already gone is success while the parent is still a directory. `depth` is
// the entry's own depth below its root. With `taken`, every entry removed
// is counted there as it is inspected (a failed removal leaves what was
// counted so far). With `linked`, it is set when an entry removed that is
// not a directory had another link.
[[nodiscard]] WorkspaceResult<void> remove_worker_entry_tree(platform::Sys& sys, int parent, const std::string& name,
                                                             std::optional<std::string_view> relative_text,
                                                             std::string_view display_path, std::uint64_t depth,
                                                             CopyFootprint* taken = nullptr, bool* linked = nullptr);

// Removes the entry at a root-relative path (taken from our own listings);
// messages use `display_path`, or the root path when none.
[[nodiscard]] WorkspaceResult<void> remove_worker_path(const WorkerRootCapability& capability, std::string_view path,
                                                       std::optional<std::string_view> display_path);

}  // namespace zorbek::cli::workspace
