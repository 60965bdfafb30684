/*
 * Keeps the end-of-run state in one DiskLifecycle and decides which step may follow which. Events
 * arrive through record_disk_event, which counts dispatches until the process drain settles,
 * accepts a root's cleanup request once all three drains have settled, then that root's outcome,
 * and at last the completion that closes the lifecycle. The helpers test their preconditions
 * before they write, which is what keeps a rejected event from leaving a partial change. The stop
 * check and the probe check use no lifecycle and judge only their arguments.
 */
#include "core/disk.hpp"

#include <algorithm>
#include <limits>

#include "core/disk_json.hpp"
#include "core/run_failure.hpp"
#include "util/fatal.hpp"

namespace zorbek::core {
namespace {

using EK = DiskLifecycleEvent::Kind;

bool contains(const std::vector<DiskRoot>& roots, DiskRoot root) {
  return std::find(roots.begin(), roots.end(), root) != roots.end();
}

// Settled means finished, not successful: Failed counts too. Code that needs success has to ask
// for Proven, as disk_drains_proven does.
bool settled(Settlement s) { return s != Settlement::Pending; }

bool drains_settled(const DiskLifecycle& l) {
  return settled(l.process_drain) && settled(l.output_drain) && settled(l.monitor_join);
}

// Settles one pending settlement; a second settlement is rejected.
DiskEventAnswer settle(Settlement& settlement, bool proven) {
  if (settlement != Settlement::Pending) {
    return DiskEventAnswer::Rejected;
  }
  settlement = proven ? Settlement::Proven : Settlement::Failed;
  return DiskEventAnswer::Accepted;
}

// An equal code and message pair is stored once, so two roots failing with the same text leave a
// single finding. The root itself is not part of the finding.
void record_cleanup_finding(DiskLifecycle& l, std::string_view code, const std::string& message) {
  DiskSecondary finding{DiskSecondary::Error{std::string(code), message}};
  if (std::find(l.secondaries.begin(), l.secondaries.end(), finding) == l.secondaries.end()) {
    l.secondaries.push_back(std::move(finding));
  }
}

DiskEventAnswer record_process_drain(DiskLifecycle& l, bool proven) {
  // Settling comes first so that a repeated drain event is turned away before the counter or the
  // stop is touched.
  if (settle(l.process_drain, proven) == DiskEventAnswer::Rejected) {
    return DiskEventAnswer::Rejected;
  }
  // The count is cleared for a failed drain as well, since a cleanup request needs zero
  // outstanding dispatches. It stays at zero afterwards because a settled process drain blocks new
  // dispatches.
  l.outstanding_dispatches = 0;
  if (!proven) {
    DiskStop stop;
    stop.code = "process.failed";
    stop.message = "process drain failed";
    stop.stop_code = DiskStopCode::process_failed;
    // The assignment replaces any stop already held, along with its secondaries and observation.
    l.stop = std::move(stop);
  }
  return DiskEventAnswer::Accepted;
}

DiskEventAnswer record_cleanup_requested(DiskLifecycle& l, DiskRoot root) {
  // A root must be known and not yet requested. Failed drains do not block the request; they
  // restrict the outcome instead. A delivery root also waits until the report has settled, so its
  // cleanup cannot be requested while the report is still pending.
  if (!contains(l.roots, root) || contains(l.requested, root) || l.outstanding_dispatches != 0 || !drains_settled(l) ||
      (contains(l.delivery_roots, root) && !settled(l.report))) {
    return DiskEventAnswer::Rejected;
  }
  l.requested.push_back(root);
  return DiskEventAnswer::Accepted;
}

DiskEventAnswer record_cleanup_finished(DiskLifecycle& l, DiskRoot root, DiskCleanupStatus status,
                                        const std::string& message) {
  // A requested root gets exactly one outcome, and the four outcome lists stay disjoint. Deferred
  // is final here too: a later clean event for that root is rejected.
  if (!contains(l.requested, root) || contains(l.cleaned, root) || contains(l.failed, root) ||
      contains(l.deferred, root) || contains(l.retained, root)) {
    return DiskEventAnswer::Rejected;
  }
  switch (status) {
    case DiskCleanupStatus::clean:
      // Clean and failed both need proven drains, not merely settled ones. After a failed drain a
      // root can therefore end only as deferred or retained.
      if (!disk_drains_proven(l)) {
        return DiskEventAnswer::Rejected;
      }
      l.cleaned.push_back(root);
      break;
    case DiskCleanupStatus::failed:
      if (!disk_drains_proven(l)) {
        return DiskEventAnswer::Rejected;
      }
      l.failed.push_back(root);
      record_cleanup_finding(l, k_cleanup_failed, message);
      break;
    case DiskCleanupStatus::deferred:
      // Cleanup that waits for an unproven drain is allowed at any time.
      l.deferred.push_back(root);
      record_cleanup_finding(l, k_cleanup_deferred, message);
      break;
    case DiskCleanupStatus::retained: l.retained.push_back(root); break;
    // A report's placeholder, never how a cleanup ended.
    case DiskCleanupStatus::cleanup_after_delivery: return DiskEventAnswer::Rejected;
  }
  return DiskEventAnswer::Accepted;
}

DiskEventAnswer record_run_completed(DiskLifecycle& l) {
  // A deferred root blocks completion for good, since nothing takes it off that list. The report
  // must be proven, so a failed report also keeps the run from completing.
  if (l.outstanding_dispatches != 0 || !drains_settled(l) || !l.deferred.empty() || l.report != Settlement::Proven) {
    return DiskEventAnswer::Rejected;
  }
  for (auto root : l.roots) {
    if (!contains(l.cleaned, root) && !contains(l.failed, root) && !contains(l.retained, root)) {
      return DiskEventAnswer::Rejected;
    }
  }
  // Delivery roots face a stricter test than the loop above: failed or retained is enough for an
  // execution root but not for a delivery root.
  for (auto root : l.delivery_roots) {
    if (!contains(l.cleaned, root)) {
      return DiskEventAnswer::Rejected;
    }
  }
  l.completed = true;
  return DiskEventAnswer::Accepted;
}

}  // namespace

std::string_view disk_stop_code_name(DiskStopCode code) { return json_kind(json::Tag<DiskStopCode>{}).name_of(code); }

std::optional<DiskStop> disk_stop_check(std::uint64_t max_owned_bytes, std::uint64_t min_free_bytes,
                                        const DiskObservation& observation) {
  const bool over_size = observation.owned_bytes >= max_owned_bytes;
  DiskStop stop;
  stop.observation = observation;
  // The reserve is tested first and wins when both limits are hit. With a maximum of 100 and a
  // minimum of 50, a sample of 120 owned and 40 available stops for the reserve and lists the size
  // as a secondary; with 60 available, only the size stop remains.
  if (observation.available_bytes <= min_free_bytes) {
    stop.code = "filesystem.reserve.reached";
    stop.stop_code = DiskStopCode::filesystem_reserve_reached;
    if (over_size) {
      stop.secondaries.push_back(
          DiskSecondary{DiskSecondary::Observation{DiskStopCode::workspace_size_exceeded, observation}});
    }
    return stop;
  }
  if (over_size) {
    stop.code = "workspace.size.exceeded";
    stop.stop_code = DiskStopCode::workspace_size_exceeded;
    return stop;
  }
  return std::nullopt;
}

std::string_view disk_root_debug(DiskRoot root) { return root == DiskRoot::Execution ? "Execution" : "Delivery"; }

std::string duplicate_disk_root_message(const DuplicateDiskRoot& error) {
  return "duplicate disk root " + std::string(disk_root_debug(error.root));
}

std::expected<DiskLifecycle, DuplicateDiskRoot> disk_lifecycle_new(const std::vector<DiskRoot>& roots) {
  DiskLifecycle lifecycle;
  for (auto root : roots) {
    // The lists hold each root once, which lets later membership tests stand for the state of that
    // root.
    if (contains(lifecycle.roots, root)) {
      return std::unexpected(DuplicateDiskRoot{root});
    }
    lifecycle.roots.push_back(root);
    if (root == DiskRoot::Delivery) {
      lifecycle.delivery_roots.push_back(root);
    }
  }
  return lifecycle;
}

DiskEventAnswer record_disk_event(DiskLifecycle& l, DiskLifecycleEvent event) {
  if (l.completed) {
    return DiskEventAnswer::Rejected;
  }
  switch (event.kind) {
    case EK::GuardedDispatch:
      // Refusing at the maximum keeps the counter from wrapping to zero, which would look as if
      // nothing were outstanding.
      if (settled(l.process_drain) || l.outstanding_dispatches == std::numeric_limits<std::uint64_t>::max()) {
        return DiskEventAnswer::Rejected;
      }
      ++l.outstanding_dispatches;
      return DiskEventAnswer::Accepted;
    case EK::ProcessDrainProven: return record_process_drain(l, true);
    case EK::ProcessDrainFailed: return record_process_drain(l, false);
    case EK::OutputDrainProven: return settle(l.output_drain, true);
    case EK::OutputDrainFailed: return settle(l.output_drain, false);
    case EK::MonitorJoinProven: return settle(l.monitor_join, true);
    case EK::MonitorJoinFailed: return settle(l.monitor_join, false);
    case EK::ReportCompleted: return settle(l.report, true);
    case EK::ReportFailed: return settle(l.report, false);
    case EK::CleanupRequested: return record_cleanup_requested(l, event.root);
    case EK::CleanupFinished: return record_cleanup_finished(l, event.root, event.status, event.message);
    case EK::RunCompleted: return record_run_completed(l);
  }
  util::fatal_internal("unknown disk lifecycle event");
}

DiskLifecycle clone_disk_lifecycle(const DiskLifecycle& lifecycle) { return lifecycle; }

bool disk_drains_proven(const DiskLifecycle& l) {
  return l.process_drain == Settlement::Proven && l.output_drain == Settlement::Proven &&
         l.monitor_join == Settlement::Proven;
}

std::expected<VerifiedAggregateEnforcement, std::string> disk_capability_probe_check(std::string backend,
                                                                                     DiskCapabilityProbe probe) {
  if (!probe.verified) {
    return std::unexpected("aggregate disk capability probe did not verify");
  }
  // Backend and capability must match as a pair; either one alone is refused.
  if (backend != "linux_project_quota" || probe.capability != "project_quota") {
    return std::unexpected("aggregate disk backend and capability are not registered");
  }
  // The accepted length is 1 to 4096, counted in bytes by std::string::size, not in characters.
  if (probe.observation.empty() || probe.observation.size() > 4096) {
    return std::unexpected("aggregate disk capability observation must contain at most 4096 bytes");
  }
  return VerifiedAggregateEnforcement{std::move(backend), std::move(probe)};
}

}  // namespace zorbek::core
