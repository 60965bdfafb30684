#include "cli/run/workspace_plan.hpp"

#include "util/fatal.hpp"

namespace zorbek::cli::run {

workspace::CopyPolicy plan_copy_policy(const WorkspacePlan& plan) {
  return workspace::CopyPolicy{plan.copy_exclusions, plan.includes, plan.excludes};
}

void disarm_worker_cleanup(WorkspacePlan& plan) {
  for (WorkerMap* map : {&plan.active, &plan.pending}) {
    for (auto& [number, copy] : *map) {
      if (copy.directory) {
        // An empty directory name is what the copy's release skips.
        copy.directory->directory.clear();
      }
    }
  }
  // The snapshot lives beside the copies and goes with its last holder.
  if (plan.snapshot && plan.snapshot->snapshot_root) {
    plan.snapshot->snapshot_root->directory.clear();
  }
}

WorkspacePlan& WorkspaceSlot::plan() {
  if (!plan_) {
    util::fatal_internal("workspace ownership is available outside an owned blocking operation");
  }
  return *plan_;
}

std::optional<WorkspacePlan> WorkspaceSlot::take() {
  std::optional<WorkspacePlan> out = std::move(plan_);
  plan_.reset();
  return out;
}

bool WorkspaceSlot::give_back(WorkspacePlan plan) {
  if (plan_) {
    return false;
  }
  plan_ = std::move(plan);
  return true;
}

}  // namespace zorbek::cli::run
