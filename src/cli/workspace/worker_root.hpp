#pragma once
// The worker-root capability: a held directory descriptor of a worker copy,
// the shared snapshot or the project root, through which every file below it
// is reached by root-relative paths, one component at a time, never following
// a link below the root. Worker file operations and tree enumeration and
// removal (worker_files.hpp, worker_tree.hpp) all start here.
//
// Linux forms: "read-only" is the owner-write bit being absent; "inspect
// without following" is fstatat(AT_SYMLINK_NOFOLLOW); a link met by an
// O_NOFOLLOW open (ELOOP) is the stopped-on-link case and becomes
// `InvalidPath`. Names compare exactly.

#include <expected>
#include <string>
#include <string_view>

#include "cli/workspace/workspace_error.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::workspace {

template <typename T>
using WorkspaceResult = std::expected<T, WorkspaceError>;

struct WorkerRootCapability {
  // True for every capability built by `open_worker_root`; using a closed
  // one is a fatal internal error.
  bool open = false;
  platform::UniqueFd handle;
  // The absolute path the root was opened with, for messages about the root.
  std::string root_path;
  // The system-call table every operation on this root uses.
  platform::Sys* sys = &platform::real_sys();
};

// The parent directory of a path's final component and that component.
struct WorkerParent {
  platform::UniqueFd handle;
  std::string final_name;
};

// Opens the root by path (links in the path followed); it must be a
// directory. Failure: `Io` "open worker root" with the path.
[[nodiscard]] WorkspaceResult<WorkerRootCapability> open_worker_root(std::string root_path,
                                                                     platform::Sys& sys = platform::real_sys());

// Whether the root's path still names the directory the capability holds
// (the same device and inode, links in the path followed as a process
// started there follows them): a test that renames its copy away and puts
// another directory at its path would otherwise have every later test run
// in a tree nobody resets. A path that names nothing is no match; a failed
// inspection of the held directory is `Io` "inspect worker root".
[[nodiscard]] WorkspaceResult<bool> worker_root_in_place(const WorkerRootCapability& capability);

// A final component name check (not empty, ".", ".."; no '/', '\\', ':',
// NUL); failure is `InvalidPath` carrying `path`.
[[nodiscard]] WorkspaceResult<void> validate_worker_entry_name(std::string_view name, std::string_view path);

// Checks `path` (normalized, root-relative, no ':'), then opens its
// intermediate directories one by one without following links, creating
// missing ones when `create_missing` is set (clearing read-only on the
// directory a child is created in).
[[nodiscard]] WorkspaceResult<WorkerParent> resolve_worker_parent(const WorkerRootCapability& capability,
                                                                  std::string_view path, bool create_missing);

// Resolves the paths of one pass (a worker copy, a reset, a hashing walk)
// under one capability and keeps the descriptor of the last parent reached.
// Paths in manifest order share their parent with the path before them, so a
// pass opens each directory once instead of once per file. A parent is
// reached exactly as `resolve_worker_parent` reaches it (one component at a
// time, no link followed); a cursor lives for one pass only, never across a
// test run that could move directories.
class WorkerParentCursor {
 public:
  struct Resolved {
    int parent = -1;  // borrowed; valid until the next `resolve` or `forget`
    std::string final_name;
    // Whether the owner already got write and search permission back on
    // this parent during the pass; the caller sets it once it has.
    bool* prepared = nullptr;
  };

  WorkerParentCursor(const WorkerRootCapability& capability, bool create_missing)
      : capability_(&capability), create_missing_(create_missing) {}

  [[nodiscard]] const WorkerRootCapability& capability() const { return *capability_; }
  // Checks `path` as `resolve_worker_parent` does; reuses the held parent
  // when `path` lies in the same directory.
  [[nodiscard]] WorkspaceResult<Resolved> resolve(std::string_view path);
  // Drops the held parent (after an entry on the way may have changed).
  void forget();

 private:
  const WorkerRootCapability* capability_;
  bool create_missing_;
  bool held_ = false;
  bool prepared_ = false;
  std::string parent_path_;
  platform::UniqueFd parent_;
};

// A link met by a no-follow open gives `InvalidPath`; anything else `Io`
// "open worker parent" / "open worker directory".
[[nodiscard]] WorkspaceError map_parent_open_error(std::string_view path, const platform::IoError& error);
[[nodiscard]] WorkspaceError map_directory_open_error(std::string_view path, const platform::IoError& error);

// Succeeds when the final entry is a regular file; any other kind is
// `InvalidPath`; a failed inspection `Io` "read worker file".
[[nodiscard]] WorkspaceResult<void> inspect_worker_file_entry(platform::Sys& sys, int parent,
                                                              const std::string& final_name, std::string_view path);

// True when nothing exists at `path` (a missing intermediate directory
// included), false when any entry stands there.
[[nodiscard]] WorkspaceResult<bool> worker_file_absent(const WorkerRootCapability& capability, std::string_view path);

// Makes sure the directory `directory` exists, creating missing levels.
[[nodiscard]] WorkspaceResult<void> ensure_worker_directory(const WorkerRootCapability& capability,
                                                            std::string_view directory);

// Give the owner write permission back ("clear read-only") on an open file
// or directory; a directory also gets owner search permission.
[[nodiscard]] WorkspaceResult<void> clear_worker_file_readonly(platform::Sys& sys, int fd, std::string_view path);
[[nodiscard]] WorkspaceResult<void> clear_worker_directory_readonly(platform::Sys& sys, int fd, std::string_view path);

// Returns the descriptor when it is a regular file, else closes it and
// gives `InvalidPath`.
[[nodiscard]] WorkspaceResult<platform::UniqueFd> ensure_regular_worker_file(platform::Sys& sys, platform::UniqueFd fd,
                                                                             std::string_view path);

// True when the error is an open stopping at a link.
[[nodiscard]] bool is_stopped_on_link(const platform::IoError& error);

// Fatal internal error unless the capability is open.
void require_open(const WorkerRootCapability& capability);

}  // namespace zorbek::cli::workspace
