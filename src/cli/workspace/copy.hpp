#pragma once
// The copies of a run: one walk of the project tree that decides what a copy
// holds (built-in tool and environment directories, the run's artifact
// paths, ignore files, --include and --exclude), the shared snapshot made
// from it once per run with its copy manifest, from which each job's worker
// copy is made (cli/workspace/worker_copy.hpp).
//
// Symbolic links are never copied or followed, and FIFOs, sockets and
// devices are never opened; both are listed in the inventory so the caller
// can say how many were skipped. Path comparisons are exact.
//
// Where copies live: in a run, each copy is a managed child of the execution
// root ("snapshot-" or "worker-" and a UUID) and holds a share of the root's
// lease while it exists, so the root is never released under a live copy.
// Without a run root (a bare parent directory), each copy is a private
// temporary directory under it.

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cli/target/fingerprint_inputs.hpp"
#include "cli/target/resolve.hpp"
#include "cli/workspace/copy_footprint.hpp"
#include "cli/workspace/manifest.hpp"
#include "cli/workspace/roots/managed_child.hpp"
#include "cli/workspace/roots/run_root.hpp"
#include "cli/workspace/stream.hpp"
#include "cli/workspace/worker_root.hpp"
#include "core/run_config.hpp"
#include "core/run_error.hpp"
#include "platform/watch/watch_budget.hpp"

namespace zorbek::cli::workspace {

struct ArtifactPath {
  enum class Kind : std::uint8_t { File, Directory };
  Kind kind = Kind::File;
  std::string path;  // normalized, root-relative
};

// What a copy leaves out besides the built-in names and ignore files.
struct CopyPolicy {
  std::vector<ArtifactPath> artifact_paths;
  std::vector<std::string> includes;  // --include, in order
  std::vector<std::string> excludes;  // --exclude, in order; wins over include
};

// One walk of a project tree; lists in path-component order.
struct ProjectInventory {
  CopyManifest files;
  std::vector<std::string> directories;  // the root itself never listed
  std::uint64_t total_bytes = 0;
  std::vector<std::string> links;     // symbolic links: neither copied nor followed
  std::vector<std::string> specials;  // FIFOs, sockets, devices: never opened
  // Entries whose path below the root is not UTF-8, as bytes: neither
  // copied nor entered (no target can lie there).
  std::vector<std::string> unnamed;
};

// The permission bits (& 07777) of each directory of a copy, as the walk
// found them in the project; worker copies and their resets keep them.
using DirectoryModes = std::map<std::string, mode_t, ManifestPathLess>;

// Files and directories equal (paths, sizes, hashes); totals, links,
// specials and unnamed entries not compared.
[[nodiscard]] bool inventory_eq(const ProjectInventory& a, const ProjectInventory& b);
// The first path that differs: directories first, then files of `expected`,
// then files only `observed` has.
[[nodiscard]] std::optional<std::string> first_inventory_difference(const ProjectInventory& expected,
                                                                    const ProjectInventory& observed);

// What a copy of the project will hold, from metadata only.
struct ProjectSize {
  std::uint64_t total_bytes = 0;
  std::uint64_t entries = 0;    // files and directories
  std::uint64_t max_depth = 0;  // components of the deepest directory
};

[[nodiscard]] WorkspaceResult<ProjectSize> preflight_project_size(const std::string& root, const CopyPolicy& policy);
// Copies every accepted file into the snapshot of `state`.
[[nodiscard]] WorkspaceResult<ProjectInventory> copy_project_tree(const std::string& root, const CopyPolicy& policy,
                                                                  SnapshotCopyState& state);
// Hashes every accepted file in place.
[[nodiscard]] WorkspaceResult<ProjectInventory> worker_tree_inventory(const std::string& root,
                                                                      const CopyPolicy& policy);

// "workspace copy skipped 2 symbolic links and 1 special file", or none;
// with entries whose names are not UTF-8, "workspace copy skipped 0 symbolic
// links, 0 special files and 1 entry whose name is not UTF-8".
[[nodiscard]] std::optional<std::string> skipped_entries_diagnostic(const ProjectInventory& inventory);

// A temporary workspace directory and its "workspace" root, removed (with
// everything in it) when the last holder lets go.
struct TemporaryWorkspace {
  std::string directory;  // the copy's own directory; its "workspace" folder is the copy
  WorkerRootCapability root;
  // The run root's child this copy lives in, when it lives in one, and that
  // root, which is marked cleanup-ready when the copy cannot be removed.
  std::optional<ManagedChild> child;
  std::shared_ptr<ManagedRunRoot> run_root;
  ~TemporaryWorkspace();
};

// The directory copies are made in: a run root, or a plain parent directory.
struct WorkspaceParent {
  std::string path;
  std::shared_ptr<ManagedRunRoot> run_root;  // null: a plain parent

  WorkspaceParent() = default;
  // A plain parent directory.
  WorkspaceParent(std::string directory) : path(std::move(directory)) {}  // NOLINT(google-explicit-constructor)
  explicit WorkspaceParent(std::shared_ptr<ManagedRunRoot> root)
      : path(root ? root->path : std::string()), run_root(std::move(root)) {}
};

// Which copy a new workspace directory is for.
enum class WorkspaceKind : std::uint8_t { Snapshot, Worker };

// Creates a copy's directory and its empty "workspace" folder under
// `parent`, and opens the folder. `operation` names the step in errors.
[[nodiscard]] WorkspaceResult<std::shared_ptr<TemporaryWorkspace>> make_temporary_workspace(
    const WorkspaceParent& parent, WorkspaceKind kind, std::string_view operation, const std::string& project_root,
    platform::Sys& sys = platform::real_sys());

// Removes a temporary workspace directory with the bounded removal engine
// (at most 60 s, links never followed, 0000 directories opened for their
// owner); one already gone is success.
[[nodiscard]] WorkspaceResult<void> remove_temporary_directory(const std::string& directory);

// Removes the copy's directory (its root handle is closed first): a managed
// child through its own descriptors, a plain one by its path. On success the
// record no longer names a directory. What cannot be removed is left to the
// run root's release and, failing that, to a later run's janitor: the child
// gives back its share of the root, and the root is marked cleanup-ready.
[[nodiscard]] WorkspaceResult<void> remove_temporary_workspace(TemporaryWorkspace& workspace);

// The snapshot's tree as a reset walks it: the root, then every directory
// of the inventory in its order (so a directory comes after its parent and
// before anything else below its parent), each with the files and
// directories directly in it. Built once per snapshot; shared, never changed.
struct SnapshotTree {
  struct Directory {
    std::string path;  // root-relative; empty for the root
    std::string name;  // the final component; empty for the root
    std::uint32_t parent = 0;
    std::uint32_t depth = 0;                 // components below the root
    std::vector<std::uint32_t> files;        // positions in the inventory's files
    std::vector<std::uint32_t> directories;  // positions in `directories`
    std::optional<mode_t> mode;              // the project directory's, when recorded
  };
  std::vector<Directory> directories;
  std::vector<std::string> file_names;  // each inventory file's final component
  std::vector<mode_t> file_modes;       // each inventory file's mode & 07777
  CopyFootprint footprint;              // what a copy of the whole tree holds
};

// The tree of `inventory`, whose files all have a mode in `file_modes`;
// `directory_modes` may be null (no directory mode recorded).
[[nodiscard]] SnapshotTree build_snapshot_tree(const ProjectInventory& inventory,
                                               const std::map<std::string, mode_t, ManifestPathLess>& file_modes,
                                               const DirectoryModes* directory_modes);

struct WorkerRegistry {
  std::mutex mutex;
  std::optional<std::pair<core::ReservationId, std::uint64_t>> binding;
  std::set<std::uint32_t> workers;
};

// The preflight request's parts the fingerprint steps read.
struct PreflightContext {
  core::RunConfig config;
  std::set<std::string, ManifestPathLess> required_paths;
  std::vector<target::ResolvedTarget> targets;
  std::uint8_t flag = 0;
  target::HierarchyInputLister hierarchy_inputs;
  std::optional<util::Digest32> fingerprint;  // filled by the snapshot step
};

struct SharedSnapshot {
  std::string root;  // canonical project root
  CopyPolicy policy;
  ProjectInventory inventory;
  std::shared_ptr<TemporaryWorkspace> snapshot_root;
  std::shared_ptr<const std::map<std::string, mode_t, ManifestPathLess>> mode_by_path;
  std::shared_ptr<const DirectoryModes> directory_modes;
  std::shared_ptr<const SnapshotTree> tree;
  std::shared_ptr<CopyAllowance> allowance;
  std::shared_ptr<WorkerRegistry> registry;
  // Where the worker copies register and report what they hold; none when
  // no disk guard counts them.
  std::shared_ptr<CopyFootprints> footprints;
  // Whether worker copies may keep a change tracker: only when every
  // process of a test is known to be gone once the test has ended (each
  // test in namespaces of its own), since a process left running could
  // change its copy after the reset has read what changed.
  bool track_changes = false;
  // The watches the run's change trackers may take together (a share of
  // the user's limit; see `platform::WatchBudget`).
  std::shared_ptr<platform::WatchBudget> watch_budget;
  core::EffectId preflight;
  std::uint64_t aggregate_allowance = 0;  // jobs × total bytes
  WorkspaceParent workspace_parent;
  std::uint32_t jobs = 0;
};

// A failure of the snapshot step: a workspace error or a fingerprint step's
// run error.
using SnapshotFailure = std::variant<WorkspaceError, core::EffectFailed>;

// Copies the project once, checks the owned-workspace limit and the
// measurement limits for `jobs` workers before anything is written,
// verifies the fingerprint inputs, computes the run fingerprint into
// `context`, and proves the project did not change during the copy. Any
// failure after the snapshot directory exists removes it. `snapshot_sys`
// serves the writes into the snapshot (tests inject faults there).
[[nodiscard]] std::expected<SharedSnapshot, SnapshotFailure> create_shared_snapshot(
    const std::string& project_root, core::EffectId preflight, std::uint32_t jobs, const CopyPolicy& policy,
    const WorkspaceParent& workspace_parent, std::optional<std::uint64_t> byte_limit, PreflightContext& context,
    platform::Sys& snapshot_sys = platform::real_sys());

}  // namespace zorbek::cli::workspace
