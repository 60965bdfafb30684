#pragma once
// The run's workspace record and the one slot it lives in.
//
// Ownership is lent, never shared: the plan is either in its slot or held by
// exactly one blocking request (the preflight or the cleanup); a worker copy
// is either in one of the plan's two maps or held by the one request working
// on it. Whatever a request borrowed comes back with its outcome, so nothing
// is ever reachable from two places. Taking ownership that is already lent
// is a violated invariant of the run, never a failure value.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli/workspace/worker_copy.hpp"

namespace zorbek::cli::run {

using WorkerMap = std::map<std::uint32_t, workspace::WorkerWorkspace>;

struct WorkspacePlan {
  // The owned-workspace limit in bytes; 0 means none.
  std::uint64_t max_workspace_size = 0;
  std::string project_root;
  std::vector<std::string> source_roots;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  // Entries left out of every copy (the session's files); replaced by each
  // preflight.
  std::vector<workspace::ArtifactPath> copy_exclusions;
  std::vector<std::string> import_roots;  // root-relative, checked in every new copy
  std::uint32_t worker_count = 0;
  // Where the snapshot and the worker copies are made. Run preparation sets
  // it to the execution root, whose children they become.
  workspace::WorkspaceParent workspace_parent;
  std::shared_ptr<const workspace::SharedSnapshot> snapshot;
  // Where the snapshot's worker copies register and report to the disk
  // guard; none when no guard counts them.
  std::shared_ptr<workspace::CopyFootprints> footprints;
  // Whether the copies may keep change trackers: only when every process
  // of an ended test is known to be gone (see `SharedSnapshot`).
  bool track_changes = false;
  // Usable copies, and copies that exist on disk but failed their creation
  // or reset (the next creation of that number removes them first).
  WorkerMap active;
  WorkerMap pending;
};

// The copy policy a snapshot of `plan` is taken with.
[[nodiscard]] workspace::CopyPolicy plan_copy_policy(const WorkspacePlan& plan);

// Clears the removal of every worker copy, active then pending, and of the
// snapshot: releasing them later leaves their directories on disk for the
// root cleanup.
void disarm_worker_cleanup(WorkspacePlan& plan);

// The plan's slot. Not locked: its owner serializes access.
class WorkspaceSlot {
 public:
  explicit WorkspaceSlot(WorkspacePlan plan) : plan_(std::move(plan)) {}

  [[nodiscard]] bool holds() const noexcept { return plan_.has_value(); }
  // The plan in place; a fatal internal error while it is lent.
  [[nodiscard]] WorkspacePlan& plan();
  // Lends the plan out; none when it is already lent.
  [[nodiscard]] std::optional<WorkspacePlan> take();
  // Puts a lent plan back; false (and the plan released) when the slot
  // already holds one.
  [[nodiscard]] bool give_back(WorkspacePlan plan);

 private:
  std::optional<WorkspacePlan> plan_;
};

}  // namespace zorbek::cli::run
