/*
 * Chooses the backend for a run, cgroup v2 before v1 and the portable job only if the caller
 * accepts best effort, and holds the guard callback that a run job can consult before it spawns.
 */
#include "platform/job/job_internal.hpp"

namespace zorbek::platform {

const std::optional<CgroupPlacement>& probe_cgroup_placement() {
  // Probed once per process and then kept, since the v2 probe can move this process to another
  // group.
  static const std::optional<CgroupPlacement> placement = [] {
    if (auto v2 = job_detail::probe_cgroup_v2()) {
      return v2;
    }
    return job_detail::probe_cgroup_v1();
  }();
  return placement;
}

void RunJob::set_spawn_guard(std::function<std::expected<void, ResourceError>()> guard) {
  std::lock_guard hold(guard_lock_);
  guard_ = std::move(guard);
}

std::expected<void, ResourceError> RunJob::check_spawn_guard() {
  std::function<std::expected<void, ResourceError>()> guard;
  {
    std::lock_guard hold(guard_lock_);
    // Copied under the lock but called outside it, so a slow guard blocks nobody and may itself
    // replace the guard without deadlock.
    guard = guard_;
  }
  if (!guard) {
    return {};
  }
  return guard();
}

bool run_job_refused(bool allow_best_effort) { return !probe_cgroup_placement() && !allow_best_effort; }

std::expected<std::shared_ptr<RunJob>, ResourceError> create_run_job(bool allow_best_effort) {
  if (run_job_refused(allow_best_effort)) {
    return std::unexpected(ResourceError{
        ResourceError::Kind::Unavailable,
        {},
        0,
        std::string(k_no_cgroup_reason) + "; pass --allow-best-effort-memory to run with best-effort limits"});
  }
  if (const auto& placement = probe_cgroup_placement()) {
    remove_stale_run_groups(*placement);
    return create_cgroup_run_job(*placement, probe_child_isolation());
  }
  return create_portable_run_job(probe_child_isolation());
}

}  // namespace zorbek::platform
