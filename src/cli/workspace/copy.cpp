/*
 * Copies a project tree into a private snapshot directory and proves that the copy matches one
 * unchanged state of the original. One pair of walks decides which entries belong to a copy; the
 * size preflight, the copying pass and the hashing pass all run through it, so they apply the same
 * rules and differ only in what they do with a file. Creating a snapshot runs in a fixed order:
 * measure, check limits, make the directory, copy, verify, fingerprint, then inventory the
 * original again. The temporary directory is owned by a shared object whose destructor removes it,
 * so an early return cleans up.
 */
#include "cli/workspace/copy.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <algorithm>
#include <filesystem>

#include "cli/target/discovery.hpp"
#include "cli/workspace/disk_measure.hpp"
#include "cli/workspace/roots/tree_removal.hpp"
#include "cli/workspace/verify_inputs.hpp"
#include "cli/workspace/worker_files.hpp"
#include "cli/workspace/worker_tree.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "core/source_encoding.hpp"
#include "platform/walk/walker.hpp"
#include "util/path.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::workspace {
namespace {

using PathSet = std::set<std::string, ManifestPathLess>;

// The rest of `path` below `base`, compared exactly component by component.
std::optional<std::string_view> relative_under(std::string_view path, std::string_view base) {
  // An empty base contains everything, so the whole path is the rest. An equal path gives an
  // engaged but empty view, which callers must tell apart from nothing.
  if (base.empty()) {
    return path;
  }
  if (path == base) {
    return std::string_view();
  }
  // The byte after the base must be a slash, or a sibling with the same prefix would match. With
  // base `target`, `target/debug/x` gives `debug/x`, while `targets/x` has `s` at index 6 and
  // gives nothing.
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/') {
    return path.substr(base.size() + 1);
  }
  return std::nullopt;
}

bool artifact_skips(const std::vector<ArtifactPath>& artifacts, std::string_view relative, bool is_directory) {
  for (const auto& artifact : artifacts) {
    const auto rest = relative_under(relative, artifact.path);
    if (!rest) {
      continue;
    }
    // A directory artifact covers the directory itself and whatever lies below it. A plain file
    // that merely bears the directory's name is not covered and stays in the copy.
    if (artifact.kind == ArtifactPath::Kind::Directory && (!rest->empty() || is_directory)) {
      return true;
    }
    // A file artifact covers its exact path only, and only when the entry is not a directory.
    if (artifact.kind == ArtifactPath::Kind::File && rest->empty() && !is_directory) {
      return true;
    }
  }
  return false;
}

// Puts both lists in one glob set, excludes after includes. An exclude is marked by a leading `!`,
// so `*.log` is added as `!*.log`. The first glob that is refused ends the build with its message.
WorkspaceResult<platform::OverrideGlobs> build_copy_overrides(const std::vector<std::string>& includes,
                                                              const std::vector<std::string>& excludes) {
  platform::OverrideGlobs globs;
  for (const auto& include : includes) {
    if (auto added = globs.add(include, platform::UnclosedClass::error); !added) {
      return std::unexpected(WorkspaceError{WorkspaceError::InvalidGlob{added.error().message}});
    }
  }
  for (const auto& exclude : excludes) {
    if (auto added = globs.add("!" + exclude, platform::UnclosedClass::error); !added) {
      return std::unexpected(WorkspaceError{WorkspaceError::InvalidGlob{added.error().message}});
    }
  }
  return globs;
}

// Adds a directory and its ancestors, stopping at the first one already present. That shortcut
// holds because directories enter the set only through here, so a present path has its ancestors
// present too. After `a/b/c` added `a/b/c`, `a/b` and `a`, a call with `a/b/d` adds one path and
// stops at `a/b`.
void add_directory_chain(PathSet& directories, std::string_view relative) {
  std::string path(relative);
  while (!path.empty() && directories.insert(path).second) {
    const auto slash = path.rfind('/');
    path = slash == std::string::npos ? std::string() : path.substr(0, slash);
  }
}

// Lists the directories a file needs. A file directly in the root has no slash and adds nothing.
void add_parents(PathSet& directories, std::string_view relative) {
  const auto slash = relative.rfind('/');
  if (slash != std::string_view::npos) {
    add_directory_chain(directories, relative.substr(0, slash));
  }
}

// What both walks gather besides files. Sets and maps keyed by path make an entry that both walks
// meet count once. `directory_modes` may hold directories that are not in `directories`, because
// the include walk records a mode for those it only passes through.
struct WalkAccumulator {
  PathSet directories;
  PathSet links;
  PathSet specials;
  std::set<std::string> unnamed;
  std::map<std::string, mode_t, ManifestPathLess> directory_modes;
};

// Reads the mode through the parent's descriptor without following a link. If the entry vanished
// or is no longer a directory, the mode is left out and the walk goes on. The mask 07777 keeps the
// permission bits with setuid, setgid and sticky, and drops the file type.
void record_directory_mode(WalkAccumulator& acc, const platform::WalkEntry& entry, const std::string& relative) {
  struct stat status {};
  if (::fstatat(entry.parent_fd, std::string(entry.name).c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(status.st_mode)) {
    acc.directory_modes.insert_or_assign(relative, status.st_mode & 07777);
  }
}

// The two walks of the copy rules, calling `file(entry, relative)` for every
// accepted regular file. `file` returns nothing or a failure. The entry's
// parent descriptor is the walk's own, opened without following a link
// below the root: a file is opened through it, not by its path again.
template <typename FileAction>
WorkspaceResult<void> walk_project_tree(const std::string& root, const CopyPolicy& policy, WalkAccumulator& acc,
                                        FileAction&& file) {
  // `stat` follows links, so the root itself may be a link to a directory.
  struct stat status {};
  if (::stat(root.c_str(), &status) != 0) {
    return std::unexpected(workspace_io_error("read root", root, platform::IoError::os(errno)));
  }
  if (!S_ISDIR(status.st_mode)) {
    return std::unexpected(WorkspaceError{WorkspaceError::RootNotDirectory{root}});
  }
  // Artifact paths are matched as plain text against the walk's relative paths, so one in another
  // spelling would silently match nothing. It is refused before the walk starts.
  for (const auto& artifact : policy.artifact_paths) {
    if (!core::is_normalized_relative_path(artifact.path)) {
      return std::unexpected(invalid_path(artifact.path));
    }
  }
  auto excludes = build_copy_overrides({}, policy.excludes);
  if (!excludes) {
    return std::unexpected(excludes.error());
  }
  std::optional<platform::OverrideGlobs> includes;
  if (!policy.includes.empty()) {
    auto built = build_copy_overrides(policy.includes, policy.excludes);
    if (!built) {
      return std::unexpected(built.error());
    }
    includes = std::move(*built);
  }
  // Both walks share this filter, so an include glob cannot bring back a built-in excluded name or
  // an artifact. The name test starts at depth 1: the project root may itself bear such a name and
  // must still be walked.
  const auto filter = [&](const platform::WalkEntry& entry) {
    if (entry.depth >= 1 && target::is_builtin_excluded_name(entry.name)) {
      return false;
    }
    return !artifact_skips(policy.artifact_paths, entry.relative, entry.is_directory());
  };
  // The visitor can only answer with a walk step, so a failure of `file` is parked here and the
  // walk told to stop. It must be checked after each walk, since a stopped walk is not itself
  // reported as an error.
  std::optional<WorkspaceError> failure;
  const auto visit_with = [&](bool include_walk) {
    // `include_walk` is captured by value because it is a parameter of the outer lambda, which has
    // returned by the time the walk calls this one.
    return [&, include_walk](const platform::WalkEntry& entry) {
      if (entry.depth == 0) {
        return platform::WalkStep::next;
      }
      if (!util::is_valid_utf8(entry.relative)) {
        // Linux names are bytes, but paths in manifests, fingerprints and
        // reports are texts: such an entry stays out of the copy (and is
        // counted in the skipped-entries diagnostic) instead of refusing
        // the run. A selected target is always a text, so none lies here.
        acc.unnamed.emplace(entry.relative);
        // The children's relative paths would carry the same invalid bytes, so the whole directory
        // is skipped and counts as one unnamed entry.
        return entry.is_directory() ? platform::WalkStep::skip_children : platform::WalkStep::next;
      }
      const std::string relative(entry.relative);
      switch (entry.kind) {
        case platform::EntryKind::symlink: acc.links.insert(relative); break;
        case platform::EntryKind::other: acc.specials.insert(relative); break;
        case platform::EntryKind::directory:
          record_directory_mode(acc, entry, relative);
          // The first walk lists each directory it accepts, even an empty one. The include walk
          // also passes through directories on its way to matching files; one without a whitelist
          // verdict is listed only when a regular file below it is accepted, through
          // `add_parents`.
          if (!include_walk || entry.override_verdict == platform::IgnoreVerdict::whitelist) {
            add_directory_chain(acc.directories, relative);
          }
          break;
        case platform::EntryKind::regular:
          add_parents(acc.directories, relative);
          if (auto done = file(entry, relative); !done) {
            failure = std::move(done).error();
            return platform::WalkStep::stop;
          }
          break;
      }
      return platform::WalkStep::next;
    };
  };
  // The first walk applies the standard rules, except that hidden entries are kept.
  platform::WalkOptions first;
  first.standard_rules(true);
  first.skip_hidden = false;
  first.overrides = &*excludes;
  first.filter = filter;
  auto walked = platform::walk_tree(root, first, visit_with(false));
  if (!walked) {
    return std::unexpected(WorkspaceError{WorkspaceError::Walk{walked.error().message}});
  }
  if (failure) {
    return std::unexpected(std::move(*failure));
  }
  // The second walk turns the standard rules off, so that includes can add files the first walk
  // left out. A file accepted by both reaches `file` twice with the same relative path, so callers
  // must key their results by path instead of adding them up as they come.
  if (includes) {
    platform::WalkOptions second;
    second.standard_rules(false);
    second.overrides = &*includes;
    second.filter = filter;
    walked = platform::walk_tree(root, second, visit_with(true));
    if (!walked) {
      return std::unexpected(WorkspaceError{WorkspaceError::Walk{walked.error().message}});
    }
    if (failure) {
      return std::unexpected(std::move(*failure));
    }
  }
  return {};
}

// Builds an inventory from the entry that `entry_of` returns for each file. Files go through a
// map, so a second visit replaces the first, and the resulting list is in manifest order whatever
// order the walk used.
template <typename FileAction>
WorkspaceResult<ProjectInventory> inventory_walk(const std::string& root, const CopyPolicy& policy,
                                                 FileAction&& entry_of, DirectoryModes* directory_modes = nullptr) {
  WalkAccumulator acc;
  std::map<std::string, ManifestEntry, ManifestPathLess> files;
  auto walked = walk_project_tree(
      root, policy, acc, [&](const platform::WalkEntry& found, const std::string& relative) -> WorkspaceResult<void> {
        auto entry = entry_of(found, relative);
        if (!entry) {
          return std::unexpected(entry.error());
        }
        files.insert_or_assign(relative, std::move(*entry));
        return {};
      });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  ProjectInventory inventory;
  for (auto& [path, entry] : files) {
    // Tested before the addition, since an unsigned sum would wrap to a small total without any
    // error.
    if (inventory.total_bytes > UINT64_MAX - entry.size) {
      return std::unexpected(copy_size_overflow());
    }
    inventory.total_bytes += entry.size;
    inventory.files.push_back(std::move(entry));
  }
  inventory.directories.assign(acc.directories.begin(), acc.directories.end());
  inventory.links.assign(acc.links.begin(), acc.links.end());
  inventory.specials.assign(acc.specials.begin(), acc.specials.end());
  inventory.unnamed.assign(acc.unnamed.begin(), acc.unnamed.end());
  // Only modes of listed directories are handed out; those merely passed through by the include
  // walk are dropped here.
  if (directory_modes != nullptr) {
    for (const auto& directory : inventory.directories) {
      if (auto mode = acc.directory_modes.find(directory); mode != acc.directory_modes.end()) {
        directory_modes->insert(*mode);
      }
    }
  }
  return inventory;
}

// Counts path components: an empty path is 0, `a` is 1 and `a/b/c` is 3.
std::uint64_t depth_of(std::string_view path) {
  return path.empty() ? 0 : static_cast<std::uint64_t>(std::count(path.begin(), path.end(), '/')) + 1;
}

SnapshotFailure as_failure(WorkspaceError error) { return SnapshotFailure(std::move(error)); }

}  // namespace

// Makes a wrapper directory holding an inner `workspace` directory, and opens the inner one as the
// root. With a run root the wrapper is a managed child of it; otherwise it is a uniquely named
// directory under the parent path. `directory` is set as soon as the wrapper exists, so a later
// failure here removes it through the destructor, while an earlier one leaves nothing to remove.
WorkspaceResult<std::shared_ptr<TemporaryWorkspace>> make_temporary_workspace(const WorkspaceParent& parent,
                                                                              WorkspaceKind kind,
                                                                              std::string_view operation,
                                                                              const std::string& project_root,
                                                                              platform::Sys& sys) {
  const bool snapshot = kind == WorkspaceKind::Snapshot;
  auto workspace = std::make_shared<TemporaryWorkspace>();
  if (parent.run_root) {
    auto child = create_managed_child(*parent.run_root, snapshot ? "snapshot-" : "worker-");
    if (!child) {
      return std::unexpected(std::move(child.error()));
    }
    workspace->directory = child->path();
    workspace->child.emplace(std::move(*child));
    workspace->run_root = parent.run_root;
  } else {
    // `mkdtemp` replaces the X characters in place, so on success this string is the real
    // directory name.
    std::string pattern = parent.path + (snapshot ? "/zorbek-snapshot-XXXXXX" : "/zorbek-worker-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) {
      return std::unexpected(workspace_io_error(operation, project_root, platform::IoError::os(errno)));
    }
    workspace->directory = std::move(pattern);
  }
  const std::string root = workspace->directory + "/workspace";
  if (::mkdir(root.c_str(), 0700) != 0) {
    return std::unexpected(
        workspace_io_error(std::string(operation) + " root", project_root, platform::IoError::os(errno)));
  }
  auto capability = open_worker_root(root, sys);
  if (!capability) {
    return std::unexpected(capability.error());
  }
  workspace->root = std::move(*capability);
  return workspace;
}

// A destructor cannot report a failure, so the result is dropped. Code that needs it calls
// `remove_temporary_workspace` first; after a success the directory name is empty and this call
// does nothing.
TemporaryWorkspace::~TemporaryWorkspace() { std::ignore = remove_temporary_workspace(*this); }

// Removes the directory by its name inside an opened parent, then looks the name up again to
// confirm. A missing parent or a missing entry counts as success, so removal can be repeated.
WorkspaceResult<void> remove_temporary_directory(const std::string& directory) {
  platform::Sys& sys = platform::real_sys();
  const std::filesystem::path path(directory);
  const std::string name = path.filename().string();
  auto parent = platform::open_directory_path(sys, path.parent_path().string());
  if (!parent) {
    if (parent.error().not_found()) {
      return {};  // someone else removed it: what we wanted
    }
    return std::unexpected(workspace_io_error("remove temporary workspace", directory, parent.error()));
  }
  auto status = platform::stat_at(sys, parent->get(), name);
  if (!status) {
    if (status.error().not_found()) {
      return {};
    }
    return std::unexpected(workspace_io_error("remove temporary workspace", directory, status.error()));
  }
  // Anything but a directory under this name is refused, not deleted.
  if (!S_ISDIR(status->st_mode)) {
    return std::unexpected(
        workspace_io_error("remove temporary workspace", directory, "cleanup wrapper is not a directory"));
  }
  // The directory is opened by name and proven by identity at every step.
  DeletionCapability by_name;
  const TreeRemovalResult removal = remove_tree_within_budget(sys, parent->get(), name, platform::identity_of(*status),
                                                              k_managed_child_budget, by_name);
  // The final lookup decides the outcome: a removal that failed or ran out of budget still
  // succeeds if the name is gone. A lookup that fails for another reason than not found does not
  // prove that, so it counts as still there.
  auto left = platform::stat_at(sys, parent->get(), name);
  const bool gone = !left && left.error().not_found();
  if (removal.state == TreeRemovalState::Failed && !gone) {
    return std::unexpected(workspace_io_error("remove temporary workspace", directory, *removal.error));
  }
  if (removal.state == TreeRemovalState::Incomplete && !gone) {
    return std::unexpected(workspace_io_error("remove temporary workspace", directory, "cleanup budget exhausted"));
  }
  if (!gone) {
    return std::unexpected(
        workspace_io_error("verify temporary workspace removal", directory, "path remains after cleanup"));
  }
  return {};
}

WorkspaceResult<void> remove_temporary_workspace(TemporaryWorkspace& workspace) {
  // The workspace's own descriptor of the root is closed before deletion, and the root is marked
  // as not open.
  workspace.root.handle = platform::UniqueFd();
  workspace.root.open = false;
  if (workspace.directory.empty()) {
    workspace.child.reset();
    return {};
  }
  WorkspaceResult<void> removed;
  // A managed child is removed through its open working descriptor. Without a child, or with its
  // descriptor closed, the removal goes by path.
  if (workspace.child && workspace.child->working() >= 0) {
    platform::Sys& sys = platform::real_sys();
    ManagedChild& child = *workspace.child;
    // The removal takes over the descriptor it is given, so it gets a fresh one and the child
    // keeps its own until the reset below.
    auto working = platform::reopen_directory(sys, child.working());
    if (working) {
      removed = remove_managed_child(sys, std::move(*working), child.parent(), child.name(), workspace.directory);
    } else {
      removed = std::unexpected(workspace_io_error("remove managed child", workspace.directory, working.error()));
    }
  } else {
    removed = remove_temporary_directory(workspace.directory);
  }
  // Either way the child stops holding its root: the root's release removes
  // what is left with the rest of the root.
  workspace.child.reset();
  // Only success clears the name. After a failure it stays set, so the destructor tries once more,
  // then by path because the child is gone.
  if (removed) {
    workspace.directory.clear();
    return {};
  }
  // The result of the marking is ignored so that the caller sees the removal error itself.
  if (workspace.run_root) {
    std::ignore = mark_workspace_cleanup_ready(*workspace.run_root);
  }
  return removed;
}

// Links, special files and unnamed entries are left out because they are not copied. The lists are
// compared in order, which works because `inventory_walk` emits both in manifest order.
bool inventory_eq(const ProjectInventory& a, const ProjectInventory& b) {
  return a.directories == b.directories && a.files == b.files;
}

// Finds one path to name in an error: first a directory that only one side has, then an expected
// file that is missing or changed, then an extra observed file. Directories `a`, `b` against `a`
// alone give `b`.
std::optional<std::string> first_inventory_difference(const ProjectInventory& expected,
                                                      const ProjectInventory& observed) {
  // The set difference needs both ranges sorted by the comparison it is given, so they are rebuilt
  // as ordered sets.
  const PathSet left(expected.directories.begin(), expected.directories.end());
  const PathSet right(observed.directories.begin(), observed.directories.end());
  std::vector<std::string> only;
  std::set_symmetric_difference(left.begin(), left.end(), right.begin(), right.end(), std::back_inserter(only),
                                ManifestPathLess{});
  if (!only.empty()) {
    return only.front();
  }
  for (const auto& file : expected.files) {
    const ManifestEntry* other = manifest_lookup(observed.files, file.path);
    if (other == nullptr || other->size != file.size || other->hash != file.hash) {
      return file.path;
    }
  }
  for (const auto& file : observed.files) {
    if (manifest_lookup(expected.files, file.path) == nullptr) {
      return file.path;
    }
  }
  return std::nullopt;
}

// Measures what a copy would hold from metadata alone, without reading file contents. Sizes are
// kept by path and summed after the walks, so a file met twice counts once.
WorkspaceResult<ProjectSize> preflight_project_size(const std::string& root, const CopyPolicy& policy) {
  ProjectSize size;
  WalkAccumulator acc;
  std::map<std::string, std::uint64_t, ManifestPathLess> sizes;
  auto walked = walk_project_tree(
      root, policy, acc, [&](const platform::WalkEntry& entry, const std::string& relative) -> WorkspaceResult<void> {
        struct stat status {};
        if (::fstatat(entry.parent_fd, std::string(entry.name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
          return std::unexpected(workspace_io_error("read inventory metadata", relative, platform::IoError::os(errno)));
        }
        sizes.insert_or_assign(relative, static_cast<std::uint64_t>(status.st_size));
        // Counts the directories above the file: `a/b/c.txt` has three components and a depth of
        // 2. The root is not visited as a file, so the subtraction cannot go below zero.
        size.max_depth = std::max(size.max_depth, depth_of(relative) - 1);
        return {};
      });
  if (!walked) {
    return std::unexpected(walked.error());
  }
  for (const auto& [path, bytes] : sizes) {
    if (size.total_bytes > UINT64_MAX - bytes) {
      return std::unexpected(copy_size_overflow());
    }
    size.total_bytes += bytes;
  }
  for (const auto& directory : acc.directories) {
    size.max_depth = std::max(size.max_depth, depth_of(directory));
  }
  // Skipped links, special files and unnamed entries are counted too, so the figure can be higher
  // than what the copy will hold.
  size.entries = sizes.size() + acc.directories.size() + acc.links.size() + acc.specials.size() + acc.unnamed.size();
  return size;
}

// Writes each accepted file into the snapshot during the walk and uses the entry returned by that
// write for the inventory. `state.snapshot` must point to an open root that outlives the call.
WorkspaceResult<ProjectInventory> copy_project_tree(const std::string& root, const CopyPolicy& policy,
                                                    SnapshotCopyState& state) {
  // The root must open as a worker root would; its files are then read
  // through the walk's own descriptors of their directories.
  if (auto project = open_worker_root(root); !project) {
    return std::unexpected(project.error());
  }
  WorkerParentCursor snapshot(*state.snapshot, true);
  return inventory_walk(
      root, policy,
      [&](const platform::WalkEntry& entry, const std::string& relative) {
        return write_snapshot_file(platform::real_sys(), entry.parent_fd, std::string(entry.name), state, snapshot,
                                   relative);
      },
      &state.directory_modes);
}

// Takes the inventory by hashing files in place, under the same walk rules as the copy but writing
// nothing, so its result can be compared with the copy's inventory.
WorkspaceResult<ProjectInventory> worker_tree_inventory(const std::string& root, const CopyPolicy& policy) {
  if (auto project = open_worker_root(root); !project) {
    return std::unexpected(project.error());
  }
  platform::Sys& sys = platform::real_sys();
  return inventory_walk(
      root, policy,
      [&](const platform::WalkEntry& entry, const std::string& relative) -> WorkspaceResult<ManifestEntry> {
        auto source = open_worker_file_in_parent(sys, entry.parent_fd, std::string(entry.name), relative);
        if (!source) {
          return std::unexpected(source.error());
        }
        return hash_manifest_file(sys, source->get(), relative);
      });
}

// Gives nothing when no entry was skipped. Otherwise links and special files are both named even
// at zero, as in `workspace copy skipped 1 symbolic link and 0 special files`; unnamed entries are
// added only when there are some.
std::optional<std::string> skipped_entries_diagnostic(const ProjectInventory& inventory) {
  if (inventory.links.empty() && inventory.specials.empty() && inventory.unnamed.empty()) {
    return std::nullopt;
  }
  const auto plural = [](std::size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  const std::string links = plural(inventory.links.size(), "symbolic link", "symbolic links");
  const std::string specials = plural(inventory.specials.size(), "special file", "special files");
  if (inventory.unnamed.empty()) {
    return fmt::format("workspace copy skipped {} and {}", links, specials);
  }
  return fmt::format(
      "workspace copy skipped {}, {} and {}", links, specials,
      plural(inventory.unnamed.size(), "entry whose name is not UTF-8", "entries whose names are not UTF-8"));
}

std::expected<SharedSnapshot, SnapshotFailure> create_shared_snapshot(
    const std::string& project_root, core::EffectId preflight, std::uint32_t jobs, const CopyPolicy& policy,
    const WorkspaceParent& workspace_parent, std::optional<std::uint64_t> byte_limit, PreflightContext& context,
    platform::Sys& snapshot_sys) {
  if (jobs == 0) {
    return std::unexpected(as_failure(WorkspaceError{WorkspaceError::ZeroWorkers{}}));
  }
  // Links in the root path are resolved here, so that the later test for a snapshot inside the
  // project compares real paths.
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(project_root, ec);
  if (ec) {
    return std::unexpected(
        as_failure(workspace_io_error("canonicalize root", project_root, platform::IoError::os(ec.value()))));
  }
  const std::string root = canonical.string();
  if (!util::is_valid_utf8(root)) {
    return std::unexpected(as_failure(WorkspaceError{WorkspaceError::NonUtf8Path{}}));
  }
  // One copy per worker plus the snapshot itself: 4 jobs make 5 copies. The sum is done in 64 bits
  // so that the largest job count does not wrap to zero and break the divisions below.
  const std::uint64_t copies = std::uint64_t{jobs} + 1;
  // The measurement limits cover the snapshot and every worker: refuse a
  // project that cannot fit them before anything is copied.
  auto size = preflight_project_size(root, policy);
  if (!size) {
    return std::unexpected(as_failure(size.error()));
  }
  // The limit is divided instead of multiplying the entries, which could overflow.
  if (size->entries > k_scan_entry_limit / copies) {
    return std::unexpected(as_failure(workspace_io_error(
        "create shared snapshot", root,
        fmt::format("the copy holds {} entries; with {} workers the owned workspace would pass the measurement "
                    "limit of {} entries",
                    size->entries, jobs, k_scan_entry_limit))));
  }
  // A copy sits two levels below its run root.
  if (size->max_depth + 2 > k_scan_depth_limit) {
    return std::unexpected(as_failure(workspace_io_error(
        "create shared snapshot", root,
        fmt::format("the copy is {} directories deep; the owned workspace measurement limit is {} levels",
                    size->max_depth, k_scan_depth_limit))));
  }
  // The plan must stay strictly below the limit. With 100 bytes and 4 jobs it is 500, which a
  // limit of 500 already refuses.
  if (byte_limit) {
    if (size->total_bytes > UINT64_MAX / copies) {
      return std::unexpected(as_failure(copy_size_overflow()));
    }
    const std::uint64_t planned = size->total_bytes * copies;
    if (planned >= *byte_limit) {
      return std::unexpected(as_failure(WorkspaceError{WorkspaceError::OwnedWorkspaceLimit{planned, *byte_limit}}));
    }
  }
  auto snapshot_dir =
      make_temporary_workspace(workspace_parent, WorkspaceKind::Snapshot, "create shared snapshot", root, snapshot_sys);
  if (!snapshot_dir) {
    return std::unexpected(as_failure(snapshot_dir.error()));
  }
  // From here on the snapshot directory goes away with `pending` on failure.
  std::shared_ptr<TemporaryWorkspace> pending = std::move(*snapshot_dir);
  const auto snapshot_canonical = std::filesystem::canonical(pending->root.root_path, ec);
  if (ec) {
    return std::unexpected(
        as_failure(workspace_io_error("canonicalize shared snapshot", root, platform::IoError::os(ec.value()))));
  }
  // A snapshot inside the project would become part of the tree being copied. A snapshot equal to
  // the root gives an empty rest, which also counts as inside.
  if (relative_under(snapshot_canonical.string(), root)) {
    return std::unexpected(as_failure(workspace_io_error("create shared snapshot", snapshot_canonical.string(),
                                                         "snapshot directory resolves inside original workspace")));
  }
  SnapshotCopyState state;
  state.byte_limit = byte_limit;
  state.copy_multiplier = copies;
  state.snapshot = &pending->root;
  auto inventory = copy_project_tree(root, policy, state);
  if (!inventory) {
    return std::unexpected(as_failure(inventory.error()));
  }
  // Creates the listed directories that no file write needed, such as empty ones.
  for (const auto& directory : inventory->directories) {
    if (auto made = ensure_worker_directory(pending->root, directory); !made) {
      return std::unexpected(as_failure(made.error()));
    }
  }
  // The bytes counted while writing must equal the bytes listed, or the inventory does not
  // describe what was copied.
  if (state.copied_bytes != inventory->total_bytes) {
    return std::unexpected(as_failure(copy_size_overflow()));
  }
  // The inputs are checked against the snapshot's files, not the original, so the fingerprint
  // below describes the tree that workers will get.
  if (auto verified = verify_fingerprint_inputs(context.config, pending->root.root_path, inventory->files,
                                                context.required_paths, preflight, context.hierarchy_inputs);
      !verified) {
    return std::unexpected(SnapshotFailure(verified.error()));
  }
  auto fingerprint =
      compute_run_fingerprint(context.config, context.targets, context.flag, inventory->files, preflight);
  if (!fingerprint) {
    return std::unexpected(SnapshotFailure(fingerprint.error()));
  }
  // Set before the original is checked again, so a call that fails below can still leave a
  // fingerprint in the context.
  context.fingerprint = *fingerprint;
  // The original may change while it is being copied, which could mix old and new files in the
  // snapshot. Hashing it again and demanding an equal inventory catches a difference still present
  // at this second pass.
  auto second = worker_tree_inventory(root, policy);
  if (!second) {
    return std::unexpected(as_failure(second.error()));
  }
  if (!inventory_eq(*inventory, *second)) {
    return std::unexpected(as_failure(WorkspaceError{
        WorkspaceError::OriginalChanged{first_inventory_difference(*inventory, *second).value_or(std::string())}}));
  }
  // Guards the product below. The earlier overflow test ran only with a byte limit, and on
  // preflight sizes instead of the copied ones. The zero test avoids a division by zero for an
  // empty project.
  if (inventory->total_bytes != 0 && jobs > UINT64_MAX / inventory->total_bytes) {
    return std::unexpected(as_failure(copy_size_overflow()));
  }
  SharedSnapshot snapshot;
  snapshot.root = root;
  snapshot.policy = policy;
  // Covers the workers' copies only, without the snapshot: 4 jobs of 100 bytes give 400. It must
  // be computed before the inventory is moved away on the next line.
  snapshot.aggregate_allowance = std::uint64_t{jobs} * inventory->total_bytes;
  snapshot.inventory = std::move(*inventory);
  // Ownership passes from `pending` to the result, so the directory now lives as long as the last
  // holder of this pointer.
  snapshot.snapshot_root = std::move(pending);
  snapshot.mode_by_path =
      std::make_shared<const std::map<std::string, mode_t, ManifestPathLess>>(std::move(state.mode_by_path));
  snapshot.directory_modes = std::make_shared<const DirectoryModes>(std::move(state.directory_modes));
  // Built last of the tree data, because it reads the inventory and both mode maps from their
  // final place in `snapshot`.
  snapshot.tree = std::make_shared<const SnapshotTree>(
      build_snapshot_tree(snapshot.inventory, *snapshot.mode_by_path, snapshot.directory_modes.get()));
  snapshot.allowance = std::make_shared<CopyAllowance>();
  snapshot.registry = std::make_shared<WorkerRegistry>();
  snapshot.watch_budget = std::make_shared<platform::WatchBudget>(platform::WatchBudget::share_of_user_limit());
  snapshot.preflight = preflight;
  snapshot.workspace_parent = workspace_parent;
  snapshot.jobs = jobs;
  return snapshot;
}

}  // namespace zorbek::cli::workspace
