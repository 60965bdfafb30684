/*
 * Carries a run root from published to removed, and keeps enough state in the root for a stopped
 * attempt to be picked up by a later call. release_run_root drives it: for a published root it
 * takes the coordinator locks and has claim_managed_workspace rename the entry, then it moves the
 * deletion capability out of the root's slots and spends the rest of the budget on the tree. An
 * unfinished removal puts the capability back in the slots. The lease, deletion and heartbeat
 * slots each have their own mutex, and code that nests them locks in that order.
 * cleanup_run_root_namespace stands apart: it looks at the disk and reports.
 */
#include "cli/workspace/roots/release.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "cli/workspace/roots/tree_removal.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/managed_object.hpp"
#include "platform/lock/file_lock.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::UniqueFd;

namespace {

// Gives the directory part of a root's path: "/w/run-7" yields "/w". A path without a slash, or
// whose last slash is the leading one ("/run-7"), is treated as a broken internal invariant and
// goes to the fatal handler instead of becoming an error value.
std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos || slash == 0) {
    util::fatal_internal("managed run has parent");
  }
  return path.substr(0, slash);
}

// Clamps to zero when the clock reads earlier than `start`, so that a caller's budget is not
// enlarged by a negative elapsed time. The clock is a parameter because each root carries its own.
std::chrono::nanoseconds elapsed_since(util::MonotonicClock clock, std::chrono::steady_clock::time_point start) {
  const auto now = clock();
  return now < start ? std::chrono::nanoseconds(0) : std::chrono::nanoseconds(now - start);
}

bool lookup_not_found(const IoError& error) { return error.is_os(ENOENT); }

// The claim proper: `lease` is the root's lease, held open and locked the
// whole time; it is only given up when the claim answers gone.
std::expected<OwnerClaim, WorkspaceError> owner_claim_run_root(ManagedRunRoot& root, const std::string& name_in_use,
                                                               const std::string& target_name, UniqueFd& lease,
                                                               bool set_deleting, OwnerClaimDeadline& deadline) {
  platform::Sys& sys = *root.sys;
  const int managed = root.managed_root.get();
  // The deadline is checked again between the steps below up to the rename, since each step may
  // touch the disk. A claim that runs out of time on the way leaves the entry under its old name.
  if (auto ok = check_owner_claim_deadline(deadline); !ok) {
    return std::unexpected(ok.error());
  }
  const std::string lease_path = fmt::format("{}/{}", name_in_use, k_lease_name);
  if (!lease.valid()) {
    return std::unexpected(
        workspace_io_error("inspect expected lease", lease_path, "managed root lease is unavailable"));
  }
  // The held lease's identity is taken first; the lease found by name inside the candidate is
  // compared with it further down.
  auto lease_identity = platform::identity_fd(sys, lease.get());
  if (!lease_identity) {
    return std::unexpected(workspace_io_error("identify workspace lease", lease_path, lease_identity.error()));
  }
  // The marker is read through the held descriptor, not by path. Once the candidate's lease proves
  // to be the same object, this record speaks for that one too.
  auto record = read_lease_marker(sys, lease.get());
  if (!record) {
    return std::unexpected(invalid_path(lease_path));
  }

  std::string name = name_in_use;
  auto candidate = platform::open_directory_at(sys, managed, name);
  // A missing entry does not yet mean the root is gone, because an earlier claim may have renamed
  // it already. With "run-7" absent and ".deleting-7" present, `name` becomes the target name, the
  // same proofs run on it, and the rename is skipped. The answer is Gone when neither name exists.
  if (!candidate && lookup_not_found(candidate.error())) {
    if (name_in_use == target_name) {
      return OwnerClaim::Gone;
    }
    name = target_name;
    candidate = platform::open_directory_at(sys, managed, name);
    if (!candidate && lookup_not_found(candidate.error())) {
      return OwnerClaim::Gone;
    }
  }
  if (!candidate) {
    const IoError& error = candidate.error();
    // ELOOP and ENOTDIR mean that the name is held by something other than a plain directory, such
    // as a symbolic link or a file, so they get their own message instead of the raw system error.
    if (error.is_os(ELOOP) || error.is_os(ENOTDIR)) {
      return std::unexpected(
          workspace_io_error("open cleanup candidate", name, "managed directory is not a real directory"));
    }
    return std::unexpected(workspace_io_error("open cleanup candidate", name, error));
  }
  if (auto owned = platform::check_owned_by_current_user(sys, candidate->get()); !owned) {
    return std::unexpected(workspace_io_error("open cleanup candidate", name, owned.error()));
  }
  if (auto ok = check_owner_claim_deadline(deadline); !ok) {
    return std::unexpected(ok.error());
  }
  auto candidate_identity = platform::identity_fd(sys, candidate->get());
  if (!candidate_identity) {
    return std::unexpected(workspace_io_error("inspect cleanup candidate identity", name, candidate_identity.error()));
  }
  // The expected identity comes from the directory handle the root has held open, which keeps
  // naming the same directory whatever happens to the path.
  auto expected_identity = platform::identity_fd(sys, root.root.get());
  if (!expected_identity) {
    return std::unexpected(workspace_io_error("inspect expected cleanup identity", name, expected_identity.error()));
  }
  // A different directory under the right name ends the claim here, before anything is renamed.
  if (*candidate_identity != *expected_identity) {
    return std::unexpected(invalid_path(name));
  }
  if (auto ok = check_owner_claim_deadline(deadline); !ok) {
    return std::unexpected(ok.error());
  }
  {
    // The candidate's lease is opened by name within the candidate and must be the very object
    // held in `lease`. The block closes this second handle before the rename.
    auto candidate_lease = open_cleanup_lease(sys, candidate->get(), k_lease_name);
    if (!candidate_lease) {
      return std::unexpected(candidate_lease.error());
    }
    auto found = platform::identity_fd(sys, candidate_lease->get());
    if (!found) {
      return std::unexpected(workspace_io_error("inspect cleanup lease identity", name, found.error()));
    }
    if (*found != *lease_identity) {
      return std::unexpected(invalid_path(name));
    }
    if (auto ok = check_owner_claim_deadline(deadline); !ok) {
      return std::unexpected(ok.error());
    }
    // Identity alone does not settle it: the marker's schema, run id and owner must also agree
    // with what the root holds in memory.
    if (record->schema != 1 || record->run_id != root.run_id || record->owner != root.owner) {
      return std::unexpected(invalid_path(name));
    }
    if (auto ok = check_owner_claim_deadline(deadline); !ok) {
      return std::unexpected(ok.error());
    }
  }
  if (name != target_name) {
    if (auto ok = check_owner_claim_deadline(deadline); !ok) {
      return std::unexpected(ok.error());
    }
    // The proven identity goes along with the rename, because the name could have come to mean
    // another directory since the candidate was opened.
    if (auto renamed = platform::rename_by_identity(sys, managed, name, managed, target_name, *expected_identity);
        !renamed) {
      return std::unexpected(workspace_io_error("claim managed workspace", name, renamed.error()));
    }
  }
  // The state changes after the rename has succeeded, or was found already done, so Deleting
  // implies that the entry was seen under the target name. release_run_root relies on this to skip
  // the claim on a later call.
  if (set_deleting) {
    root.state = RunRootNamespaceState::Deleting;
  }
  return OwnerClaim::Claimed;
}

// The capability slots a removal takes and gives back.
std::expected<bool, WorkspaceError> check_consumed_deletion_capability(ManagedRunRoot& root,
                                                                       const std::string& deleting_name) {
  std::lock_guard held(root.slots->deletion_mutex);
  if (root.slots->deletion.valid()) {
    return false;
  }
  auto status = platform::stat_at(*root.sys, root.managed_root.get(), deleting_name);
  if (!status) {
    if (lookup_not_found(status.error())) {
      return true;
    }
    return std::unexpected(
        workspace_io_error("verify consumed managed-root deletion capability", root.path, status.error()));
  }
  return std::unexpected(workspace_io_error("resume managed workspace cleanup", root.path,
                                            "deleting root remains after its exact deletion capability was consumed"));
}

// Refills an empty lease slot when the lease file still exists in the tree, which
// take_deletion_capability requires. If the file is already gone, the slot stays empty and that
// counts as success: a partial removal may have deleted the lease before other entries.
std::expected<void, WorkspaceError> restore_deleting_lease_guard(ManagedRunRoot& root,
                                                                 const std::string& deleting_path) {
  std::lock_guard held(root.slots->lease_mutex);
  if (root.slots->lease) {
    return {};
  }
  auto status = platform::stat_at(*root.sys, root.root.get(), std::string(k_lease_name));
  if (!status) {
    if (lookup_not_found(status.error())) {
      return {};
    }
    return std::unexpected(workspace_io_error("inspect deleting workspace lease", deleting_path, status.error()));
  }
  // Reopening is given the lease record kept in the root, so the file is matched against what this
  // run created and not just against its name.
  auto reopened = reopen_workspace_lease(*root.sys, root.root.get(), root.lease, deleting_path);
  if (!reopened) {
    return std::unexpected(reopened.error());
  }
  root.slots->lease = std::make_shared<UniqueFd>(std::move(*reopened));
  return {};
}

// Moves the lease and the root's deletion handle out of their slots into one capability. Both
// mutexes are held together, lease first as in claim_managed_workspace; the opposite order could
// deadlock the two. Call restore_deleting_lease_guard before it, or a lease file with an empty
// slot is refused.
std::expected<DeletionCapability, WorkspaceError> take_deletion_capability(ManagedRunRoot& root) {
  std::lock_guard lease_held(root.slots->lease_mutex);
  LeaseGuard guard = std::move(root.slots->lease);
  // The guard was moved out of the slot, so a count of 1 means that this function is the sole
  // owner. A count of 2 means someone else still shares the lease, and the guard goes back
  // untouched.
  if (guard && guard.use_count() > 1) {
    root.slots->lease = std::move(guard);
    return std::unexpected(workspace_io_error("resume managed workspace cleanup", root.path,
                                              "managed root still has a shared lease guard"));
  }
  std::lock_guard deletion_held(root.slots->deletion_mutex);
  if (!root.slots->deletion.valid()) {
    root.slots->lease = std::move(guard);
    return std::unexpected(workspace_io_error("resume managed workspace cleanup", root.path,
                                              "managed root deletion capability is unavailable"));
  }
  DeletionCapability capability;
  capability.used = true;
  if (!guard) {
    // An empty slot is acceptable just when the lease file cannot be looked up any more. The
    // deletion handle has not been moved yet, so this return leaves it in its slot.
    if (auto status = platform::stat_at(*root.sys, root.root.get(), std::string(k_lease_name)); status) {
      return std::unexpected(workspace_io_error("resume managed workspace cleanup", root.path,
                                                "managed lease deletion capability is unavailable"));
    }
  } else {
    capability.lease = std::move(*guard);
    capability.lease_present = true;
  }
  capability.root = std::move(root.slots->deletion);
  capability.root_present = true;
  return capability;
}

// Puts back the parts still flagged as present, each under its own mutex, and clears the flag so
// that a second call does nothing. A part that is not flagged leaves its slot as it is, and the
// next release meets that in check_consumed_deletion_capability or restore_deleting_lease_guard.
void return_deletion_capability(ManagedRunRoot& root, DeletionCapability& capability) {
  if (capability.lease_present) {
    std::lock_guard held(root.slots->lease_mutex);
    root.slots->lease = std::make_shared<UniqueFd>(std::move(capability.lease));
    capability.lease_present = false;
  }
  if (capability.root_present) {
    std::lock_guard held(root.slots->deletion_mutex);
    root.slots->deletion = std::move(capability.root);
    capability.root_present = false;
  }
}

// Makes the Removed state and the clean status go together, and clears the remaining path that
// release_run_root fills in at its start.
void mark_removed(ManagedRunRoot& root, core::RootCleanupOutcome& outcome) {
  root.state = RunRootNamespaceState::Removed;
  outcome.status = core::DiskCleanupStatus::clean;
  outcome.remaining_root.reset();
}

}  // namespace

std::expected<void, WorkspaceError> check_owner_claim_deadline(OwnerClaimDeadline& deadline) {
  // The comparison is strict: with a budget of 5 s, an elapsed 4.9 s passes and exactly 5 s fails.
  // The flag set below lets release_run_root tell a timeout, which is deferred, from other claim
  // errors.
  if (elapsed_since(deadline.clock, deadline.start) < deadline.budget) {
    return {};
  }
  deadline.exceeded = true;
  return std::unexpected(
      workspace_io_error("claim managed workspace", deadline.root_path,
                         IoError::custom(IoError::Kind::TimedOut, "owner cleanup deadline exceeded before claim")));
}

std::expected<OwnerClaim, WorkspaceError> claim_managed_workspace(ManagedRunRoot& root, const std::string& name_in_use,
                                                                  const std::string& target_name,
                                                                  OwnerClaimDeadline& deadline) {
  platform::Sys& sys = *root.sys;
  std::lock_guard lease_held(root.slots->lease_mutex);
  // Moving the guard out leaves the slot empty for the whole claim. From here on, each return that
  // still has a lease in hand must put it back.
  LeaseGuard guard = std::move(root.slots->lease);
  if (!guard) {
    return std::unexpected(
        workspace_io_error("claim managed workspace", root.path, "managed root lease is unavailable"));
  }
  if (guard.use_count() > 1) {
    root.slots->lease = std::move(guard);
    return std::unexpected(
        workspace_io_error("claim managed workspace", root.path, "managed root still has a shared lease guard"));
  }
  // The descriptor is moved out of the shared pointer, which is allowed only because the count
  // check showed no other owner. give_back wraps it in a new shared pointer.
  UniqueFd lease = std::move(*guard);
  guard.reset();
  auto give_back = [&] {
    if (lease.valid()) {
      root.slots->lease = std::make_shared<UniqueFd>(std::move(lease));
    }
  };
  // The capability is only checked here, not taken; its mutex stays locked until the claim ends so
  // that it cannot leave the slot in between.
  std::lock_guard deletion_held(root.slots->deletion_mutex);
  if (!root.slots->deletion.valid()) {
    give_back();
    return std::unexpected(
        workspace_io_error("claim managed workspace", root.path, "managed root deletion capability is unavailable"));
  }
  std::lock_guard heartbeat_held(root.slots->heartbeat_mutex);
  std::optional<LeaseRecord> heartbeat;
  if (root.slots->heartbeat.valid()) {
    // The heartbeat's record is noted before its descriptor is closed, because a failed claim
    // needs it to reopen the same file. If it cannot be read, the claim stops with the heartbeat
    // still open in its slot.
    auto record =
        identify_workspace_lease(sys, root.slots->heartbeat.get(), fmt::format("{}/{}", root.path, k_heartbeat_name));
    if (!record) {
      give_back();
      return std::unexpected(record.error());
    }
    heartbeat = *record;
    root.slots->heartbeat = UniqueFd();
  }
  // Only a claim to this root's own deleting name moves the state on; a claim under another target
  // name leaves the state alone.
  const bool set_deleting = target_name == ".deleting-" + root.run_id;
  auto claimed = owner_claim_run_root(root, name_in_use, target_name, lease, set_deleting, deadline);
  // The lease goes back before the result is looked at, so that success, Gone and failure alike
  // leave it in its slot.
  give_back();
  // A root that stays published is still in use and needs its heartbeat again. If reopening fails
  // too, the returned error carries both messages, so the cause of the failed claim is not lost.
  if (!claimed && root.state == RunRootNamespaceState::Published && heartbeat) {
    auto reopened = reopen_workspace_heartbeat(sys, root.root.get(), *heartbeat, root.path);
    if (!reopened) {
      return std::unexpected(workspace_io_error(
          "restore workspace heartbeat after failed claim", root.path,
          fmt::format("claim failed: {}; heartbeat restore failed: {}", workspace_error_message(claimed.error()),
                      workspace_error_message(reopened.error()))));
    }
    root.slots->heartbeat = std::move(*reopened);
  }
  return claimed;
}

// An error other than "not found", for example a denied lookup, gives false. Callers therefore
// report a root as removed only on a positive answer from the file system.
bool entry_is_absent(platform::Sys& sys, int dir, const std::string& name) {
  auto status = platform::stat_at(sys, dir, name);
  return !status && lookup_not_found(status.error());
}

core::RootCleanupOutcome release_run_root(ManagedRunRoot& root, std::chrono::nanoseconds budget) {
  platform::Sys& sys = *root.sys;
  // Taken before any other work, so that time spent on locks and on the claim counts against the
  // same budget as the removal.
  const auto start = root.clock();
  // The outcome starts as failed. An early return that sets no status therefore reports a failure,
  // and the paths worth retrying set deferred themselves.
  core::RootCleanupOutcome outcome =
      core::root_cleanup_outcome(disk_root_of(root.owner), core::DiskCleanupStatus::failed);
  const std::string run_name = "run-" + root.run_id;
  const std::string deleting_name = ".deleting-" + root.run_id;
  const std::string parent = parent_of(root.path);
  const std::string deleting_path = fmt::format("{}/{}", parent, deleting_name);
  // A root an earlier release renamed is on disk under its deleting name.
  outcome.remaining_root = root.state == RunRootNamespaceState::Deleting ? deleting_path : root.path;
  // Tested before the budget, so a root that is already removed reports clean even when called
  // with a budget of zero.
  if (root.state == RunRootNamespaceState::Removed) {
    mark_removed(root, outcome);
    return outcome;
  }
  if (budget <= std::chrono::nanoseconds(0)) {
    outcome.status = core::DiskCleanupStatus::deferred;
    return outcome;
  }
  // Held until the function returns, which keeps the live child count stable while the tree goes
  // away. cleanup_started stays set even when the release is deferred.
  std::lock_guard lifecycle_held(root.lifecycle->mutex);
  root.lifecycle->cleanup_started = true;
  if (const auto live = root.lifecycle->live_children; live > 0) {
    outcome.status = core::DiskCleanupStatus::deferred;
    disk_cleanup_report_push_detail(outcome, fmt::format("managed root still has {} live child handle(s)", live));
    return outcome;
  }
  // Read from the held handle and passed to the removal later, where it says which directory the
  // deleting name must stand for.
  auto identity = platform::identity_fd(sys, root.root.get());
  if (!identity) {
    disk_cleanup_report_push_detail(
        outcome, fmt::format("managed root identity inspection failed: {}", identity.error().text()));
    return outcome;
  }
  // A root in the Deleting state skips this block: its entry has been renamed already, so a
  // resumed release needs neither the coordinator nor a new claim.
  if (root.state == RunRootNamespaceState::Published) {
    std::unique_lock process_lock(root.coordinator->mutex, std::try_to_lock);
    if (!process_lock) {
      outcome.coordinator_busy = true;
      outcome.status = core::DiskCleanupStatus::deferred;
      disk_cleanup_report_push_detail(outcome, "coordinator process lock is busy");
      return outcome;
    }
    // The mutex covers threads of this process, and the file lock covers other processes. Busy at
    // either one defers the release; an actual error from the file lock leaves the status at
    // failed.
    auto locked = platform::try_lock_exclusive(sys, root.coordinator_file.get());
    if (!locked || *locked == platform::LockAttempt::Busy) {
      const std::string text = locked ? IoError::os(EWOULDBLOCK).text() : locked.error().text();
      if (locked) {
        outcome.coordinator_busy = true;
        outcome.status = core::DiskCleanupStatus::deferred;
      }
      disk_cleanup_report_push_detail(outcome, fmt::format("coordinator lock failed: {}", text));
      return outcome;
    }
    OwnerClaimDeadline deadline{start, budget, root.clock, root.path, false};
    auto claimed = claim_managed_workspace(root, run_name, deleting_name, deadline);
    // The file lock is released before the claim's result is examined, so that no outcome of the
    // claim keeps it. If unlocking fails, the release stops here, and the path reported follows
    // the state the claim reached.
    if (auto unlocked = platform::unlock_file(sys, root.coordinator_file.get()); !unlocked) {
      if (root.state == RunRootNamespaceState::Deleting) {
        outcome.remaining_root = deleting_path;
      }
      disk_cleanup_report_push_detail(outcome, fmt::format("coordinator unlock failed: {}", unlocked.error().text()));
      return outcome;
    }
    // The coordinator is needed for the rename only. Letting go now keeps a long tree removal from
    // blocking others that want it.
    process_lock.unlock();
    if (!claimed) {
      if (deadline.exceeded) {
        outcome.status = core::DiskCleanupStatus::deferred;
      }
      if (root.state == RunRootNamespaceState::Deleting) {
        outcome.remaining_root = deleting_path;
      }
      disk_cleanup_report_push_detail(outcome, workspace_error_message(claimed.error()));
      return outcome;
    }
    if (*claimed == OwnerClaim::Gone) {
      mark_removed(root, outcome);
      return outcome;
    }
  }
  // From here on the entry is known under its deleting name, so later failures report that path.
  outcome.remaining_root = deleting_path;
  const auto elapsed = elapsed_since(root.clock, start);
  if (elapsed >= budget) {
    outcome.status = core::DiskCleanupStatus::deferred;
    return outcome;
  }
  auto consumed = check_consumed_deletion_capability(root, deleting_name);
  if (!consumed) {
    disk_cleanup_report_push_detail(outcome, workspace_error_message(consumed.error()));
    return outcome;
  }
  if (*consumed) {
    mark_removed(root, outcome);
    return outcome;
  }
  // The order matters: the consumed check comes first, then the lease slot is refilled, and only
  // then are both parts taken.
  if (auto restored = restore_deleting_lease_guard(root, deleting_path); !restored) {
    disk_cleanup_report_push_detail(outcome, workspace_error_message(restored.error()));
    return outcome;
  }
  auto capability = take_deletion_capability(root);
  if (!capability) {
    disk_cleanup_report_push_detail(outcome, workspace_error_message(capability.error()));
    return outcome;
  }
  // With a budget of 10 s and 4 s gone, 6 s are left for the tree. If the time ran out since the
  // last check the difference is negative, and the call below raises it to zero.
  const auto remaining = budget - elapsed_since(root.clock, start);
  auto removal = remove_tree_within_budget(sys, root.managed_root.get(), deleting_name, *identity,
                                           std::max(remaining, std::chrono::nanoseconds(0)), *capability, root.clock);
  outcome.examined_entries = removal.progress.examined;
  outcome.removed_entries = removal.progress.removed;
  switch (removal.state) {
    case TreeRemovalState::Incomplete:
      outcome.status = core::DiskCleanupStatus::deferred;
      return_deletion_capability(root, *capability);
      break;
    case TreeRemovalState::Complete:
      // A removal that says it is complete is still checked against the disk. If the name is
      // there, or cannot be looked up, the root is not marked removed and the capability goes back
      // for another try.
      if (entry_is_absent(sys, root.managed_root.get(), deleting_name)) {
        mark_removed(root, outcome);
      } else {
        outcome.status = core::DiskCleanupStatus::deferred;
        return_deletion_capability(root, *capability);
      }
      break;
    case TreeRemovalState::Failed: {
      const IoError error = removal.error.value_or(IoError::custom(IoError::Kind::Other, "removal failed"));
      // "Not found" can mean that the tree vanished during the removal. It counts as removed only
      // if the deleting name itself is gone too, since the missing entry may have been one inside
      // the tree.
      if (error.not_found() && entry_is_absent(sys, root.managed_root.get(), deleting_name)) {
        mark_removed(root, outcome);
        break;
      }
      disk_cleanup_report_push_detail(outcome, error.text());
      return_deletion_capability(root, *capability);
      // A timeout is worth another attempt and is deferred; other errors are reported as failed.
      // In both cases the capability was put back, so the root can be released again.
      outcome.status =
          error.kind == IoError::Kind::TimedOut ? core::DiskCleanupStatus::deferred : core::DiskCleanupStatus::failed;
      break;
    }
  }
  return outcome;
}

void release_run_roots_on_drop(ManagedRunRoot* execution, ManagedRunRoot* delivery) noexcept {
  for (ManagedRunRoot* root : {execution, delivery}) {
    // A root already removed has nowhere to take a marker: that attempt
    // fails and changes nothing.
    if (root != nullptr && !try_mark_workspace_cleanup_ready(*root)) {
      // Busy: a release holds the root, or has its lease out of the slot
      // for the claim. The process ends now and that release with it, so
      // the marker is written from the lease's recorded identity, without
      // the locks, into the directory whatever its name is by now.
      std::ignore = write_cleanup_ready_marker(*root->sys, root->root.get(), root->path, root->run_id, root->owner,
                                               root->lease.identity);
    }
  }
}

core::RootCleanupOutcome cleanup_run_root_namespace(ManagedRunRoot& root, bool failed, std::string first_detail) {
  platform::Sys& sys = *root.sys;
  core::RootCleanupOutcome outcome =
      core::root_cleanup_outcome(disk_root_of(root.owner), core::DiskCleanupStatus::deferred);
  disk_cleanup_report_push_detail(outcome, std::move(first_detail));
  std::optional<std::string> integrity;
  auto identity = platform::identity_fd(sys, root.root.get());
  const auto slash = root.path.rfind('/');
  // A bad handle or a path without a parent becomes a note here. parent_of would end the process
  // over such a path, which a mere report should not do.
  if (!identity) {
    integrity = fmt::format("inspect interrupted cleanup root identity: {}", identity.error().text());
  } else if (slash == std::string::npos || slash == 0) {
    integrity = "managed root has no parent";
  } else {
    const std::string parent = root.path.substr(0, slash);
    // The published name is tried first, then the deleting name. Only "not found" moves on to the
    // next; a match or a problem ends the search, so an entry that does not match is not hidden by
    // a good one under the other name.
    for (const std::string& name : {"run-" + root.run_id, ".deleting-" + root.run_id}) {
      auto status = platform::stat_at(sys, root.managed_root.get(), name);
      if (!status) {
        if (lookup_not_found(status.error())) {
          continue;
        }
        integrity = fmt::format("inspect interrupted cleanup entry {}: {}", name, status.error().text());
        break;
      }
      if (!S_ISDIR(status->st_mode) || platform::identity_of(*status) != *identity) {
        integrity = fmt::format("interrupted cleanup entry {} did not match the owned root identity", name);
        break;
      }
      // The stat above went by name, and the name can change hands before the open. The opened
      // directory is therefore checked again for its owner and identity before its path is
      // reported.
      auto opened = platform::open_directory_at(sys, root.managed_root.get(), name);
      platform::IoResult<void> owned = opened ? platform::check_owned_by_current_user(sys, opened->get())
                                              : platform::IoResult<void>(std::unexpected(opened.error()));
      if (!owned) {
        integrity = fmt::format("open interrupted cleanup entry {}: {}", name, owned.error().text());
        break;
      }
      auto found = platform::identity_fd(sys, opened->get());
      if (!found) {
        integrity = fmt::format("identify interrupted cleanup entry {}: {}", name, found.error().text());
        break;
      }
      if (*found != *identity) {
        integrity = fmt::format("opened interrupted cleanup entry {} changed identity", name);
        break;
      }
      outcome.remaining_root = fmt::format("{}/{}", parent, name);
      break;
    }
  }
  if (integrity) {
    disk_cleanup_report_push_detail(outcome, fmt::format("cleanup integrity unverifiable: {}", *integrity));
  } else if (!outcome.remaining_root) {
    disk_cleanup_report_push_detail(outcome, "cleanup root namespace entry was not found");
  }
  // Failed needs both the caller's flag and an entry that was located. With `failed` set but
  // neither name on disk, the status is deferred.
  outcome.status =
      failed && outcome.remaining_root ? core::DiskCleanupStatus::failed : core::DiskCleanupStatus::deferred;
  return outcome;
}

}  // namespace zorbek::cli::workspace
