#pragma once
// Worker copies: each worker's own copy of the snapshot, made whole from it,
// brought back to it after every test, and removed with the allowance it
// used given back. A copy is only ever touched by the one thread that owns
// its record at the time.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/workspace/copy.hpp"
#include "cli/workspace/copy_footprint.hpp"
#include "cli/workspace/copy_watch.hpp"
#include "cli/workspace/manifest.hpp"
#include "cli/workspace/worker_root.hpp"
#include "core/run_config.hpp"
#include "core/run_error.hpp"

namespace zorbek::cli::workspace {

struct WorkerCopyRequest {
  core::EffectId preflight;
  core::ReservationId reservation;
  std::uint64_t allowance = 0;
  std::uint32_t worker = 0;
};

// What a worker copy knows of one of its files that it last saw equal to the
// snapshot file: the status the file had then. A process can change a
// file's bytes, size, mode, links or timestamps only by moving its change
// time forward to the file system's present, and no process can set it
// back. So a stamp is taken only when the file's change time lies strictly
// before a reference read from the same file system's clock before the file
// was inspected; a file whose status still equals such a stamp has not been
// touched since. A file changed in the same clock tick as its stamp would be
// indistinguishable, which is why files written in that tick get no stamp
// and are compared byte for byte at the next reset.
struct WorkerFileStamp {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  nlink_t links = 0;
  off_t size = 0;
  timespec modified{};
  timespec changed{};
};

[[nodiscard]] bool same_stamp(const WorkerFileStamp& a, const WorkerFileStamp& b);

// The stamps of one worker copy, by position in the snapshot's tree: a
// file's says the file is unchanged since it was last proven equal to the
// snapshot file. A directory's says the same of its names: a process can
// create, remove or rename an entry only by changing its directory's
// modification and change times, so a directory whose status still equals a
// stamp taken while it held exactly the snapshot's names holds them still
// (their files may have changed: each file is inspected all the same). An
// empty list is no stamp at all.
struct WorkerStamps {
  std::vector<std::optional<WorkerFileStamp>> files;        // by position in the inventory's files
  std::vector<std::optional<WorkerFileStamp>> directories;  // by position in the tree's directories
};

// One worker copy. Dropping it removes its directory, gives its bytes back
// to the allowance and frees its number.
struct WorkerWorkspace {
  std::shared_ptr<TemporaryWorkspace> directory;
  ProjectInventory expected_inventory;
  std::shared_ptr<TemporaryWorkspace> snapshot_root;
  // The project's canonical root: where a reset takes a file whose
  // snapshot no longer holds the bytes the run copied.
  std::string project_root;
  std::shared_ptr<const std::map<std::string, mode_t, ManifestPathLess>> mode_by_path;
  std::shared_ptr<const DirectoryModes> directory_modes;  // null: every directory keeps its mode
  std::shared_ptr<const SnapshotTree> tree;
  std::shared_ptr<CopyAllowance> allowance;
  std::shared_ptr<WorkerRegistry> registry;
  // Where this copy is registered and its resets report; none when no disk
  // guard counts it. The copy's root as it registered.
  std::shared_ptr<CopyFootprints> footprints;
  CopyRootId root_id;
  // The stamps of the files proven equal to the snapshot and of the
  // directories proven to hold its names; a file without one is compared
  // byte for byte, a directory without one is listed. Null only in a
  // moved-from record.
  std::unique_ptr<WorkerStamps> stamps = std::make_unique<WorkerStamps>();
  // What the tests change in the copy, when the run may trust it (see
  // `SharedSnapshot::track_changes`); null: every reset checks every entry.
  std::unique_ptr<CopyWatch> watch;
  // The mode the copy's root was made with; each reset puts it back first
  // (a test may close its own working directory).
  mode_t root_mode = S_IRWXU;
  std::uint64_t reserved_bytes = 0;
  std::uint32_t worker = 0;
  bool removed = false;  // the directory is gone; a later removal does nothing
  // What the copy was made for: a copy found replaced is made again with it.
  WorkerCopyRequest request;

  WorkerWorkspace() = default;
  WorkerWorkspace(WorkerWorkspace&&) noexcept = default;
  WorkerWorkspace& operator=(WorkerWorkspace&& other) noexcept;
  ~WorkerWorkspace() { release(); }
  [[nodiscard]] const WorkerRootCapability& capability() const { return directory->root; }
  // Whether the file at `path` carries a stamp.
  [[nodiscard]] bool stamped(const std::string& path) const;

 private:
  // Removes the directory; only once it is gone are the bytes given back
  // and the number freed.
  void release() noexcept;
};

// Removes the worker's directory (its root handle is closed first). A
// failure keeps the worker as it was, so a later call retries: `Io` errors
// carry the operation "remove worker workspace".
[[nodiscard]] WorkspaceResult<void> remove_worker_workspace(WorkerWorkspace& worker);

[[nodiscard]] WorkspaceResult<void> validate_worker_request(const SharedSnapshot& snapshot,
                                                            const WorkerCopyRequest& request);
[[nodiscard]] WorkspaceResult<WorkerWorkspace> create_worker_workspace(const SharedSnapshot& snapshot,
                                                                       const WorkerCopyRequest& request);

// A failure with the worker handed back to the caller, when there is one.
struct WorkerEffectFailure {
  WorkspaceError error;
  std::optional<WorkerWorkspace> worker;
};

// Creates (with an existing worker: re-creates) a worker, then checks that
// every import root exists in it as a directory. A worker made again has
// every file proven against the copy manifest, as a reset proves what it
// writes back.
[[nodiscard]] std::expected<WorkerWorkspace, WorkerEffectFailure> create_worker_workspace_effect(
    const SharedSnapshot& snapshot, const WorkerCopyRequest& request, const std::vector<std::string>& import_roots,
    std::optional<WorkerWorkspace> existing);

// Resets the worker; a worker that cannot be reset is discarded.
// `copy_released` as for `reset_worker_workspace`.
[[nodiscard]] std::expected<WorkerWorkspace, WorkerEffectFailure> reset_worker_workspace_effect(
    WorkerWorkspace worker, bool copy_released = false);

// Brings the worker back to the snapshot's tree in one pass over it, in the
// tree's order: removes what the snapshot does not have, recreates missing
// directories, rewrites every file whose bytes, size, mode or link count
// differ, and puts the directory modes back. Unchanged files are not
// written; a file whose status still equals its stamp costs one inspection,
// any other is compared byte for byte with the snapshot; a directory whose
// status still equals its stamp is not listed. Renews the stamps; a failed
// reset leaves none. With a footprint registry, a successful reset settles
// the copy at the project's figure and reports what the test had left in
// the copy and what the copy holds now.
//
// A copy with a change tracker that can tell what the test changed visits
// only that: the litter of the directories that gained names and the files
// written or given new attributes; everything else is as the last reset
// left it, and counted as such. Otherwise the whole pass runs.
//
// `copy_released`: nothing of the copy was open once the last test's
// processes were gone (its init could unmount the copy's own mount), so
// every write has been reported: a file that was only opened needs no
// check. Otherwise a file the test opened is checked on its stamp, since a
// write through a descriptor still open then is reported by nothing else.
[[nodiscard]] WorkspaceResult<void> reset_worker_workspace(WorkerWorkspace& worker, bool copy_released = false);

}  // namespace zorbek::cli::workspace
