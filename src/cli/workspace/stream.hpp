#pragma once
// The byte-moving loops of the workspace copies and the per-entry copies
// built on them: a project file into the shared snapshot (hashed and
// charged to the owned-workspace limit on the way), a snapshot file into a
// worker (charged to the run's copy allowance), a worker file restored from
// the snapshot, and the byte-for-byte check of a restored file. Every loop
// moves chunks of 65,536 bytes at explicit offsets from 0 (positioned reads,
// or kernel copies for worker files), so a source descriptor can be read
// again without rewinding.
//
// Copies keep the whole permission mode (mode & 07777) of the original, so a
// script with its exec bit still runs in a worker. A worker file is always a
// file of its own: one with more than one link is refused for writing, and
// a restored-file check answers "differs" for it, so a reset replaces it.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "cli/workspace/manifest.hpp"
#include "cli/workspace/worker_root.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::size_t k_copy_chunk_bytes = 65'536;

// The state of one snapshot copy, updated file by file.
struct SnapshotCopyState {
  std::optional<std::uint64_t> byte_limit;  // the run's max_workspace_size
  std::uint64_t copy_multiplier = 1;        // jobs + 1: the snapshot and one copy per worker
  std::uint64_t copied_bytes = 0;
  const WorkerRootCapability* snapshot = nullptr;  // where the files are written
  std::map<std::string, ManifestEntry, ManifestPathLess> entries_by_path;
  std::map<std::string, mode_t, ManifestPathLess> mode_by_path;  // mode & 07777 of each source
  // mode & 07777 of each project directory the walk met, filled by the walk.
  std::map<std::string, mode_t, ManifestPathLess> directory_modes;
};

// The bytes all worker copies of a run may write together. `allowance` is
// fixed when the first worker binds the registry; `used` is raised by
// compare-and-swap and lowered when a worker copy goes away.
struct CopyAllowance {
  std::atomic<std::uint64_t> allowance{0};
  std::atomic<std::uint64_t> used{0};
};

// Reads `fd` to its end into `hasher`; the byte count. Read failures are
// `Io` `operation` with `path`.
[[nodiscard]] WorkspaceResult<std::uint64_t> stream_into_hasher(platform::Sys& sys, int fd, util::Blake3Hasher& hasher,
                                                                std::string_view operation, std::string_view path);

// The manifest entry of an open file.
[[nodiscard]] WorkspaceResult<ManifestEntry> hash_manifest_file(platform::Sys& sys, int fd, std::string path);

// True when both descriptors hold the same first `size` bytes (the size the
// caller checked the open worker file to have, and the manifest records for
// the snapshot file); a short read is a difference. Reading stops at the
// first difference.
[[nodiscard]] platform::IoResult<bool> streams_equal(platform::Sys& sys, int a, int b, std::uint64_t size);

// Copies one project file, `name` in the project directory open at
// `project_parent` (reached without following a link), into the snapshot
// under the same path, resolved through `snapshot` (the state's snapshot,
// creating missing directories), and returns its manifest entry. A path
// seen before is hashed again and must be unchanged (`OriginalChanged`
// otherwise); nothing is written twice. The limit fails when planned bytes
// reach it.
[[nodiscard]] WorkspaceResult<ManifestEntry> write_snapshot_file(platform::Sys& sys, int project_parent,
                                                                 const std::string& name, SnapshotCopyState& state,
                                                                 WorkerParentCursor& snapshot, const std::string& path);

// Where a worker copy of one snapshot file comes from.
struct WorkerCopySource {
  int fd = -1;  // the open snapshot file
  mode_t mode = 0600;
  std::uint64_t size = 0;              // the bytes its manifest entry records
  CopyAllowance* allowance = nullptr;  // none for a restore
  std::uint64_t* counter = nullptr;    // the worker's own bytes; none for a restore
};

// The per-entry copies below resolve their paths through the cursor of
// their pass (a worker copy or a reset), so a pass over a manifest opens
// each directory once.

// Replaces whatever stands at `path` (a directory tree included) by a fresh
// copy of the snapshot file of `size` recorded bytes, without the
// attributes and flags a test added.
[[nodiscard]] WorkspaceResult<void> restore_worker_entry(WorkerParentCursor& worker, std::string_view path,
                                                         int snapshot_fd, std::uint64_t size, mode_t mode);

// True when the worker file holds the bytes `entry` records (its size and
// hash: the project's file as the run copied it, whatever the snapshot
// holds now), has `mode` and no other link, and carries nothing the
// snapshot file open at `model` does not (no `user.*` attribute, the same
// ACLs and inode flags); false when it differs or is missing.
[[nodiscard]] WorkspaceResult<bool> verify_restored_file(WorkerParentCursor& worker, std::string_view path, int model,
                                                         const ManifestEntry& entry, mode_t mode);

// True when the worker file at `path` is a regular file holding the bytes
// `entry` records (size and hash); false when it differs or is missing. A
// file its owner may not read is proven by `source` instead (the open file
// it was just copied from), which must then be open for reading.
[[nodiscard]] WorkspaceResult<bool> worker_file_as_recorded(WorkerParentCursor& worker, std::string_view path,
                                                            const ManifestEntry& entry, mode_t mode, int source);

// Opens the snapshot file at `path`; an `Io` failure carries the operation
// "read shared snapshot".
[[nodiscard]] WorkspaceResult<platform::UniqueFd> open_snapshot_file(WorkerParentCursor& snapshot,
                                                                     std::string_view path);

// Opens the snapshot file `name` in the snapshot directory open at
// `snapshot_parent` and creates (or overwrites) the same name in the worker
// directory open at `worker_parent` from it (both directories reached
// without following a link). The recorded bytes are copied in the kernel
// where it can (a reflink on filesystems that have them), the rest through
// user space; every chunk is charged to `allowance` and `counter` before it
// is written.
[[nodiscard]] WorkspaceResult<void> copy_snapshot_file_between(platform::Sys& snapshot_sys, int snapshot_parent,
                                                               platform::Sys& worker_sys, int worker_parent,
                                                               const std::string& name, const ManifestEntry& entry,
                                                               mode_t mode, CopyAllowance& allowance,
                                                               std::uint64_t& counter);

}  // namespace zorbek::cli::workspace
