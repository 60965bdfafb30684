/*
 * Lists or deletes a whole directory tree with an explicit stack of open directories in place of
 * recursion. Both walks ask the top frame's listing for the next name, inspect that name through
 * the listing's descriptor and push a new frame for a directory. The listing walk records a
 * directory before going into it and sorts the result at the end, while the removal walk deletes a
 * directory only after its listing has run out. Root-relative text travels with the frames to name
 * entries in failures, and is dropped below a name that is not valid UTF-8.
 */
#include "cli/workspace/worker_tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <string_view>
#include <vector>

#include "cli/workspace/worker_files.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::workspace {

using platform::DirectoryEnumeration;
using platform::IoError;
using platform::UniqueFd;

namespace {

WorkspaceError depth_exceeded(std::string_view path) {
  return WorkspaceError{WorkspaceError::TreeDepthExceeded{std::string(path), k_worker_tree_depth_limit}};
}

WorkspaceError inspect_failure(std::string_view path, const IoError& error) {
  return is_stopped_on_link(error) ? invalid_path(path) : workspace_io_error("inspect worker entry", path, error);
}

// The mode must come from an inspection that does not follow links: a link to a directory then
// gives `Other`, and the walk, which enters `Directory` entries only, stays out of its target.
WorkerEntryKind kind_of(mode_t mode) {
  if (S_ISREG(mode)) {
    return WorkerEntryKind::File;
  }
  if (S_ISDIR(mode)) {
    return WorkerEntryKind::Directory;
  }
  return WorkerEntryKind::Other;
}

// One directory being listed. `relative` tells two cases apart: an empty string is the root
// itself, no value means that a name on the way was not valid UTF-8. `depth` is 0 for the root.
struct WalkFrame {
  DirectoryEnumeration listing;
  std::string path;
  std::optional<std::string> relative;
  std::uint64_t depth;
};

}  // namespace

// An empty base adds no separator, so the result stays root-relative: "" and "a" give "a", then
// "a" and "b" give "a/b".
std::string join_relative_path(std::string_view base, std::string_view name) {
  if (base.empty()) {
    return std::string(name);
  }
  std::string out(base);
  out += '/';
  out += name;
  return out;
}

// One its owner may not read or search is reached as for its removal; we
// own every copy, so nothing a test does with the modes shuts a walk out.
WorkspaceResult<UniqueFd> open_walked_directory(platform::Sys& sys, int parent, const std::string& name,
                                                const struct stat& status, std::string_view display) {
  // Both bits are needed, read to list the names and search to inspect them: 0500 passes, while
  // 0300 masks to 0100 and 0400 stays 0400, so these two take the path below.
  if ((status.st_mode & (S_IRUSR | S_IXUSR)) == (S_IRUSR | S_IXUSR)) {
    return open_worker_directory(sys, parent, name, display);
  }
  auto opened = platform::open_directory_for_removal(sys, parent, name);
  if (!opened) {
    return std::unexpected(map_directory_open_error(display, opened.error()));
  }
  return std::move(*opened);
}

WorkspaceResult<std::vector<StatedWorkerTreeEntry>> enumerate_worker_tree_with_status(
    const WorkerRootCapability& capability) {
  require_open(capability);
  platform::Sys& sys = *capability.sys;
  auto root = platform::reopen_directory(sys, capability.handle.get());
  if (!root) {
    return std::unexpected(workspace_io_error("clone worker directory", capability.root_path, root.error()));
  }
  std::vector<WalkFrame> stack;
  stack.push_back(
      WalkFrame{DirectoryEnumeration::adopt(sys, std::move(*root)), capability.root_path, std::string(), 0});
  std::vector<StatedWorkerTreeEntry> entries;
  while (!stack.empty()) {
    WalkFrame& top = stack.back();
    auto next = top.listing.next();
    if (!next) {
      const std::string& shown = top.relative && !top.relative->empty() ? *top.relative : top.path;
      return std::unexpected(workspace_io_error("enumerate worker directory", shown, next.error()));
    }
    if (!*next) {
      stack.pop_back();
      continue;
    }
    const std::string& name = (*next)->name;
    StatedWorkerTreeEntry stated;
    WorkerTreeEntry& entry = stated.entry;
    entry.path = join_relative_path(top.path, name);
    // Once a name fails this check its whole subtree has no relative path, as the children inherit
    // the missing value through their frame. `entry.path` still holds the raw name, so the entry
    // is listed all the same.
    if (top.relative && util::is_valid_utf8(name)) {
      entry.relative_path = join_relative_path(*top.relative, name);
    }
    // Named in a failure only: a reset lists every entry after each mutant.
    const auto display = [&]() -> const std::string& {
      return entry.relative_path ? *entry.relative_path
                                 : (top.relative && !top.relative->empty() ? *top.relative : capability.root_path);
    };
    const std::uint64_t depth = top.depth + 1;
    // Entries directly below the root have depth 1, so depth 128 is accepted and 129 fails. A
    // directory at depth 128 therefore passes only while it is empty.
    if (depth > k_worker_tree_depth_limit) {
      return std::unexpected(depth_exceeded(display()));
    }
    auto status = platform::stat_at(sys, top.listing.fd(), name);
    if (!status) {
      return std::unexpected(inspect_failure(display(), status.error()));
    }
    stated.status = *status;
    entry.kind = kind_of(status->st_mode);
    if (entry.kind == WorkerEntryKind::Directory) {
      auto opened = open_walked_directory(sys, top.listing.fd(), name, *status, display());
      if (!opened) {
        return std::unexpected(opened.error());
      }
      // The frame copies the entry's paths, so it has to be built before `stated` is moved away.
      // `top` must not be used after the push, which may reallocate the stack.
      WalkFrame frame{DirectoryEnumeration::adopt(sys, std::move(*opened)), entry.path, entry.relative_path, depth};
      entries.push_back(std::move(stated));
      stack.push_back(std::move(frame));
      continue;
    }
    entries.push_back(std::move(stated));
  }
  // Every path starts with the root path, which orders nothing; the entries
  // are large, so their positions are sorted and each entry moved once.
  const std::size_t prefix = capability.root_path.size();
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // With a root path of "/w", two characters long, "/w/a/b" is compared as "/a/b"; the stable sort
  // leaves equal paths in listing order.
  std::stable_sort(order.begin(), order.end(), [&entries, prefix](std::size_t a, std::size_t b) {
    return util::compare_path_components(std::string_view(entries[a].entry.path).substr(prefix),
                                         std::string_view(entries[b].entry.path).substr(prefix),
                                         util::PathSeparators::Slash) < 0;
  });
  std::vector<StatedWorkerTreeEntry> sorted;
  sorted.reserve(entries.size());
  // The comparator reads the paths in place, so entries may be moved only once the sort is done.
  for (const std::size_t index : order) {
    sorted.push_back(std::move(entries[index]));
  }
  return sorted;
}

namespace {

// A directory being emptied. `display` is its text for failures, which is the nearest ancestor's
// text when it has no relative path of its own.
struct RemovalFrame {
  DirectoryEnumeration listing;
  std::string name;  // the directory's name in the frame below (or the given parent)
  std::string display;
  std::optional<std::string> relative;
  std::uint64_t depth;
};

// Removes a non-directory entry just inspected as `status` (that
// inspection, right before the unlink, is its identity check); a retry
// after the parent was made writable checks the identity again.
WorkspaceResult<void> remove_leaf(platform::Sys& sys, int parent, const std::string& name, const struct stat& status,
                                  std::string_view display) {
  auto removed = platform::remove_inspected_child(sys, parent, name, status);
  // Unlinking needs write and search permission on the parent, not on the entry, so a refusal is
  // answered by opening up the parent and trying once more. Any other error goes straight to the
  // report below.
  if (!removed && (removed.error().is_os(EACCES) || removed.error().is_os(EPERM))) {
    if (auto access = platform::make_directory_owner_accessible(sys, parent); !access) {
      return std::unexpected(workspace_io_error("prepare worker directory", display, access.error()));
    }
    removed = platform::remove_child_by_identity(sys, parent, name, platform::identity_of(status));
  }
  if (!removed) {
    return std::unexpected(workspace_io_error(S_ISREG(status.st_mode) ? "remove worker file" : "remove worker entry",
                                              display, removed.error()));
  }
  return {};
}

// Only regular files add bytes: a 10-byte file counts as one entry and 10 bytes, a link as one
// entry although its `st_size` holds the length of its target. Directories are counted apart, with
// their depth. A null `taken` turns counting off.
void count_taken(CopyFootprint* taken, const struct stat& status, std::uint64_t depth, std::string_view path) {
  if (taken == nullptr) {
    return;
  }
  if (S_ISDIR(status.st_mode)) {
    taken->add_directory(depth, std::string(path));
    return;
  }
  taken->add_entry();
  if (S_ISREG(status.st_mode)) {
    taken->add_bytes(static_cast<std::uint64_t>(status.st_size));
  }
}

WorkspaceResult<DirectoryEnumeration> open_for_emptying(platform::Sys& sys, int parent, const std::string& name,
                                                        std::string_view display) {
  auto opened = platform::open_directory_for_removal(sys, parent, name);
  if (!opened) {
    // A failure that is no plain system error is reported as a failed preparation; system errors
    // go through the mapping that turns a link at the name into `InvalidPath`.
    if (opened.error().kind != IoError::Kind::Os) {
      return std::unexpected(workspace_io_error("prepare worker directory", display, opened.error()));
    }
    return std::unexpected(map_directory_open_error(display, opened.error()));
  }
  return DirectoryEnumeration::adopt(sys, std::move(*opened));
}

}  // namespace

WorkspaceResult<void> remove_worker_entry_tree(platform::Sys& sys, int parent, const std::string& name,
                                               std::optional<std::string_view> relative_text,
                                               std::string_view display_path, std::uint64_t depth, CopyFootprint* taken,
                                               bool* linked) {
  // Directories are left out because their link count may exceed 1 without a second name, through
  // "." and subdirectories. The flag is only ever set, so the caller has to start it at false.
  const auto note_link = [linked](const struct stat& status) {
    if (linked != nullptr && !S_ISDIR(status.st_mode) && status.st_nlink > 1) {
      *linked = true;
    }
  };
  auto status = platform::stat_at(sys, parent, name);
  if (!status) {
    if (status.error().is_os(ENOENT)) {
      auto parent_status = platform::stat_fd(sys, parent);
      if (!parent_status) {
        return std::unexpected(workspace_io_error("inspect worker parent", display_path, parent_status.error()));
      }
      if (!S_ISDIR(parent_status->st_mode)) {
        return std::unexpected(
            workspace_io_error("inspect worker entry", display_path, "worker parent is not a directory"));
      }
      return {};
    }
    return std::unexpected(inspect_failure(display_path, status.error()));
  }
  count_taken(taken, *status, depth, display_path);
  note_link(*status);
  if (!S_ISDIR(status->st_mode)) {
    return remove_leaf(sys, parent, name, *status, display_path);
  }
  auto first = open_for_emptying(sys, parent, name, display_path);
  if (!first) {
    return std::unexpected(first.error());
  }
  std::vector<RemovalFrame> stack;
  stack.push_back(RemovalFrame{std::move(*first), name, std::string(display_path),
                               relative_text ? std::optional<std::string>(*relative_text) : std::nullopt, depth});
  while (!stack.empty()) {
    RemovalFrame& top = stack.back();
    auto next = top.listing.next();
    if (!next) {
      return std::unexpected(workspace_io_error("enumerate worker directory", top.display, next.error()));
    }
    if (!*next) {
      // The strings are moved out first, as the pop destroys the frame. After it the top of the
      // stack is the parent of the emptied directory; an empty stack means the starting entry
      // itself, which sits in `parent`.
      const std::string dir_name = std::move(top.name);
      const std::string dir_display = std::move(top.display);
      stack.pop_back();
      const int below = stack.empty() ? parent : stack.back().listing.fd();
      if (auto removed = remove_worker_entry(sys, below, dir_name, dir_display); !removed) {
        return removed;
      }
      continue;
    }
    const std::string& entry_name = (*next)->name;
    std::optional<std::string> relative;
    if (top.relative && util::is_valid_utf8(entry_name)) {
      relative = join_relative_path(*top.relative, entry_name);
    }
    const std::string display = relative ? *relative : top.display;
    const std::uint64_t entry_depth = top.depth + 1;
    if (entry_depth > k_worker_tree_depth_limit) {
      return std::unexpected(depth_exceeded(display));
    }
    auto entry_status = platform::stat_at(sys, top.listing.fd(), entry_name);
    // An entry that was just listed but is gone now is a failure here; the allowance for a missing
    // entry covers only the one the call started with.
    if (!entry_status) {
      return std::unexpected(inspect_failure(display, entry_status.error()));
    }
    count_taken(taken, *entry_status, entry_depth, display);
    note_link(*entry_status);
    if (!S_ISDIR(entry_status->st_mode)) {
      if (auto removed = remove_leaf(sys, top.listing.fd(), entry_name, *entry_status, display); !removed) {
        return removed;
      }
      continue;
    }
    auto opened = open_for_emptying(sys, top.listing.fd(), entry_name, display);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    RemovalFrame frame{std::move(*opened), entry_name, display, std::move(relative), entry_depth};
    stack.push_back(std::move(frame));
  }
  return {};
}

WorkspaceResult<void> remove_worker_path(const WorkerRootCapability& capability, std::string_view path,
                                         std::optional<std::string_view> display_path) {
  const std::string_view display = display_path ? *display_path : std::string_view(capability.root_path);
  // Every component is checked before a descriptor is opened, so a bad name late in the path
  // leaves the tree untouched.
  std::vector<std::string> parts;
  for (const std::string_view part : util::path_components(path, util::PathSeparators::Slash)) {
    if (!platform::is_final_component(part)) {
      return std::unexpected(invalid_path(display));
    }
    parts.emplace_back(part);
  }
  // A path with no component would mean the root itself, which is refused.
  if (path.empty() || parts.empty()) {
    return std::unexpected(invalid_path(display));
  }
  require_open(capability);
  platform::Sys& sys = *capability.sys;
  auto root = platform::reopen_directory(sys, capability.handle.get());
  if (!root) {
    return std::unexpected(workspace_io_error("clone worker root", display, root.error()));
  }
  UniqueFd dir = std::move(*root);
  // Stops before the final component: for "a/b/c" it opens a and b, and c is then removed by name
  // at depth 3.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    // A link on the way is refused by inspection first. A failed inspection is passed over, as the
    // open that follows reports the error or finds the name missing.
    if (auto status = platform::stat_at(sys, dir.get(), parts[i]); status && S_ISLNK(status->st_mode)) {
      return std::unexpected(invalid_path(display));
    }
    auto next = platform::open_directory_at(sys, dir.get(), parts[i]);
    if (!next) {
      if (next.error().is_os(ENOENT)) {
        return {};  // nothing at the path: already removed
      }
      return std::unexpected(map_parent_open_error(display, next.error()));
    }
    dir = std::move(*next);
  }
  return remove_worker_entry_tree(sys, dir.get(), parts.back(), path, display, parts.size());
}

}  // namespace zorbek::cli::workspace
