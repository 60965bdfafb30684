/*
 * Removes run roots that their owners abandoned, within a fixed time for the whole run. A capped,
 * sorted batch of names is picked under the coordinator lock; then each name is judged under that
 * lock again and, if it may go, renamed to its ".deleting-" name before the lock is released and
 * its tree is removed. Empty directories without a lease are removed directly with the lock held.
 * Large trees go in slices: each root gets one at once, and unfinished ones wait in a queue that
 * is worked round by round at the end. Roots left in place are counted as preserved, often with a
 * detail in the report.
 */
#include "cli/workspace/roots/janitor.hpp"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/workspace/roots/coordinator.hpp"
#include "cli/workspace/roots/markers.hpp"
#include "cli/workspace/roots/tree_removal.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/managed_object.hpp"
#include "platform/lock/file_lock.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::UniqueFd;

namespace {

// Covers selection, judging and all removal slices together, counted from the construction of the
// Janitor.
constexpr auto k_janitor_limit = std::chrono::seconds(30);

// The prefix of a root's name, which decides what evidence of abandonment process asks for.
enum class EntryKind : std::uint8_t { Run, Staging, Deleting };

// The UUID is what the lease must name as its run id; the mutation barrier and the ".deleting-"
// target are built from it too.
struct Candidate {
  EntryKind kind;
  std::string uuid;
};

// Expects a name that passed is_run_root_entry_name: whatever has neither of the first two
// prefixes is taken as ".deleting-", whose length is 10.
Candidate classify(const std::string& name) {
  if (name.starts_with("run-")) {
    return {EntryKind::Run, name.substr(4)};
  }
  if (name.starts_with(".staging-")) {
    return {EntryKind::Staging, name.substr(9)};
  }
  return {EntryKind::Deleting, name.substr(10)};
}

// Keeps the smallest names by inserting first and then dropping the greatest. With a limit of 3,
// adding b to {a, c, d} leaves {a, b, c}. Memory stays bounded however many entries the directory
// has.
void insert_capped_candidate(std::set<std::string>& set, std::string name) {
  set.insert(std::move(name));
  if (set.size() > k_janitor_candidate_limit) {
    set.erase(std::prev(set.end()));
  }
}

// The names of a directory, at most `limit` + 1 of them; none on failure.
std::optional<std::vector<std::string>> list_names(platform::Sys& sys, int dir, std::size_t limit) {
  auto listing = platform::DirectoryEnumeration::open(sys, dir);
  if (!listing) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  // One name beyond the limit is enough to tell "exactly this many" from "more", so a large
  // directory is not read to its end.
  while (names.size() <= limit) {
    auto entry = listing->next();
    if (!entry) {
      return std::nullopt;
    }
    if (!*entry) {
      break;
    }
    names.push_back((*entry)->name);
  }
  return names;
}

// A listing that fails counts as not empty, so a read error cannot get a directory removed as an
// empty one.
bool directory_is_empty(platform::Sys& sys, int dir) {
  auto names = list_names(sys, dir, 0);
  return names && names->empty();
}

// A limit of 1 reads up to two names, so a second entry of whatever kind makes the answer false.
bool holds_only_lease_marker(platform::Sys& sys, int dir) {
  auto names = list_names(sys, dir, 1);
  return names && names->size() == 1 && (*names)[0] == k_lease_name;
}

// Either file may be absent; what counts is that nothing else is there.
bool holds_only_lease_and_heartbeat(platform::Sys& sys, int dir) {
  auto names = list_names(sys, dir, 2);
  if (!names || names->size() > 2) {
    return false;
  }
  for (const auto& name : *names) {
    if (name != k_lease_name && name != k_heartbeat_name) {
      return false;
    }
  }
  return true;
}

// The owner's cleanup-ready marker, naming the lease it locked.
bool cleanup_ready_names_lease(platform::Sys& sys, int entry, const LeaseMarker& lease, int lease_fd) {
  auto ready = read_cleanup_ready_marker(sys, entry);
  if (!ready) {
    return false;
  }
  auto identity = platform::identity_fd(sys, lease_fd);
  // Device and inode must be those of the open lease, so a marker written for another lease file
  // does not count even when run id and owner agree.
  return identity && ready->schema == 1 && ready->run_id == lease.run_id && ready->owner == lease.owner &&
         ready->lease_device == identity->device && ready->lease_inode == identity->inode;
}

// The owner's marker permits removal at once; without it the heartbeat has to be stale.
bool run_root_is_reclaimable(platform::Sys& sys, int entry, const LeaseMarker& lease, int lease_fd, std::int64_t now) {
  return cleanup_ready_names_lease(sys, entry, lease, lease_fd) || heartbeat_is_stale(sys, entry, lease, now);
}

// A heartbeat, where there is one, decides the age. Without one the creation time in the lease
// stands in, as a creator may have stopped between writing the two. If the heartbeat cannot be
// inspected, the root counts as fresh.
bool staging_root_is_stale(platform::Sys& sys, int entry, const LeaseMarker& lease, std::int64_t now) {
  auto status = platform::stat_at(sys, entry, std::string(k_heartbeat_name));
  if (status) {
    return heartbeat_is_stale(sys, entry, lease, now);
  }
  if (!status.error().is_os(ENOENT)) {
    return false;
  }
  constexpr std::uint64_t k_max = INT64_MAX;
  // Rearranged so that neither the multiplication nor the two additions below can pass INT64_MAX;
  // a creation time beyond the bound counts as fresh.
  if (lease.created_unix_seconds > (k_max - k_unix_epoch_filetime - k_heartbeat_stale_after) / 10'000'000) {
    return false;
  }
  // A second is 10,000,000 units here, so a lease created at Unix second 60 becomes 600,000,000
  // plus the epoch offset.
  const auto created = static_cast<std::int64_t>(lease.created_unix_seconds) * 10'000'000 + k_unix_epoch_filetime;
  return created + k_heartbeat_stale_after <= now;
}

// With no marker to read, the directory's own modification time gives the age; it changes when an
// entry is added or removed.
bool unmarked_staging_root_is_stale(platform::Sys& sys, int entry, std::int64_t now) {
  auto status = platform::stat_fd(sys, entry);
  if (!status) {
    return false;
  }
  const std::int64_t written = filetime_from_unix(status->st_mtim.tv_sec, status->st_mtim.tv_nsec);
  // Tested before the addition below, which could otherwise overflow.
  if (written > INT64_MAX - k_heartbeat_stale_after) {
    return false;
  }
  return written + k_heartbeat_stale_after <= now;
}

// These names are checked for damage in this order, so the first bad one is the one reported.
const std::array<std::string_view, 4> k_control_names = {k_lease_name, k_heartbeat_name, k_cleanup_ready_name,
                                                         k_retain_name};

// A control name that holds anything but a regular file: nothing there is
// opened, read or followed.
std::optional<std::string> control_name_damage(platform::Sys& sys, int entry) {
  for (const std::string_view name : k_control_names) {
    // A missing name, or one that cannot be inspected, is not damage at this point; process and
    // heartbeat_damage deal with a missing lease or heartbeat.
    auto status = platform::stat_at(sys, entry, std::string(name));
    if (status && !S_ISREG(status->st_mode)) {
      return fmt::format("{} is not a regular file", name);
    }
  }
  return std::nullopt;
}

// A published root's heartbeat must be there and carry its lease's record.
std::optional<std::string> heartbeat_damage(platform::Sys& sys, int entry, const LeaseMarker& lease) {
  auto status = platform::stat_at(sys, entry, std::string(k_heartbeat_name));
  if (!status) {
    // Only a heartbeat that is certainly absent is damage. Another error proves nothing about the
    // root, so none is reported.
    return status.error().is_os(ENOENT) ? std::optional<std::string>(fmt::format("{} is missing", k_heartbeat_name))
                                        : std::nullopt;
  }
  auto opened = open_cleanup_lease(sys, entry, k_heartbeat_name);
  if (!opened) {
    return std::nullopt;  // not ours: left alone like any root we cannot judge
  }
  // The heartbeat holds the same kind of record as the lease, which is why the lease reader serves
  // for it.
  auto heartbeat = read_lease_marker(sys, opened->get());
  if (!heartbeat || heartbeat->schema != 1 || heartbeat->run_id != lease.run_id || heartbeat->owner != lease.owner) {
    return fmt::format("{} does not match the lease", k_heartbeat_name);
  }
  return std::nullopt;
}

// The last write of a damaged root: the newest modification time of the
// directory itself and of what stands at its control names (links
// themselves, never their targets). Planting a name writes the directory,
// and a heartbeat still refreshed keeps the root young.
std::optional<std::int64_t> damaged_root_last_write(platform::Sys& sys, int entry) {
  auto own = platform::stat_fd(sys, entry);
  if (!own) {
    return std::nullopt;
  }
  std::int64_t newest = filetime_from_unix(own->st_mtim.tv_sec, own->st_mtim.tv_nsec);
  for (const std::string_view name : k_control_names) {
    if (auto status = platform::stat_at(sys, entry, std::string(name)); status) {
      newest = std::max(newest, filetime_from_unix(status->st_mtim.tv_sec, status->st_mtim.tv_nsec));
    }
  }
  return newest;
}

// An unknown last write counts as recent, so a root whose age cannot be told is kept.
bool damaged_root_is_stale(platform::Sys& sys, int entry, std::int64_t now) {
  auto written = damaged_root_last_write(sys, entry);
  if (!written || *written > INT64_MAX - k_heartbeat_stale_after) {
    return false;
  }
  return *written + k_heartbeat_stale_after <= now;
}

// Holds the state of a single run. It borrows the managed root, which must outlive it, and hands
// its report out by move at the end, so an object is good for one call of run.
class Janitor {
 public:
  Janitor(const ManagedRoot& managed, std::int64_t now)
      : managed_(managed), sys_(*managed.sys), now_(now), start_(managed.clock.now()) {}

  // Time is checked between names. Names not reached before it runs out are not processed and are
  // not counted as preserved.
  JanitorReport run() {
    auto selected = select();
    if (!selected) {
      janitor_report_push_detail(report_, workspace_error_message(selected.error()));
      return std::move(report_);
    }
    for (const auto& name : *selected) {
      if (spent()) {
        break;
      }
      process(name);
    }
    drain();
    return std::move(report_);
  }

 private:
  // A claimed root on its way through removal. The descriptors travel with it, so a lease locked
  // in process stays locked while the job waits in the queue.
  struct Job {
    std::string name;
    platform::ManagedObjectIdentity identity;
    DeletionCapability capability;
    // A damaged root has no lease to lock: the janitor holds its mutation
    // barrier instead while it removes the root, so that no other janitor
    // takes it up meanwhile.
    UniqueFd barrier;
  };

  [[nodiscard]] bool spent() const {
    return std::chrono::duration_cast<std::chrono::seconds>(managed_.clock.now() - start_) >= k_janitor_limit;
  }

  // Called without a detail for ordinary situations, such as a root that a live process holds, so
  // that they do not fill the report.
  void preserve(std::optional<std::string> detail = std::nullopt) {
    report_.preserved = saturating_add(report_.preserved, 1);
    if (detail) {
      janitor_report_push_detail(report_, std::move(*detail));
    }
  }

  std::expected<std::vector<std::string>, WorkspaceError> select() {
    // A single attempt without waiting: if another process has the coordinator, this run ends with
    // a detail and leaves the roots alone.
    auto guard = try_lock_coordinator(managed_);
    if (!guard) {
      return std::unexpected(guard.error());
    }
    if (!*guard) {
      return std::unexpected(workspace_io_error("lock coordinator", managed_.path,
                                                "coordinator is busy in this process or another process"));
    }
    // Starts once the lock is held and is separate from the limit of the whole run, so a slow
    // directory cannot keep other processes off the coordinator for long.
    const auto deadline = managed_.clock.now() + k_janitor_selection_limit;
    auto check = [&]() -> std::expected<void, WorkspaceError> {
      if (managed_.clock.now() >= deadline) {
        return std::unexpected(
            workspace_io_error("select abandoned workspaces", managed_.path, "selection deadline exceeded"));
      }
      return {};
    };
    // Wrapped in a lambda so that its many early returns all lead to the one unlock below.
    auto selection = [&]() -> std::expected<std::vector<std::string>, WorkspaceError> {
      if (auto ok = check(); !ok) {
        return std::unexpected(ok.error());
      }
      const std::string coordinator_path = fmt::format("{}/{}", managed_.path, k_coordinator_name);
      auto cursor = read_coordinator_cursor(sys_, managed_.coordinator.get(), coordinator_path);
      if (!cursor) {
        return std::unexpected(cursor.error());
      }
      if (auto ok = check(); !ok) {
        return std::unexpected(ok.error());
      }
      auto listing = platform::DirectoryEnumeration::open(sys_, managed_.handle.get());
      if (!listing) {
        return std::unexpected(workspace_io_error("enumerate managed roots", managed_.path, listing.error()));
      }
      std::set<std::string> wrapped;
      std::set<std::string> ahead;
      std::uint64_t seen = 0;
      for (;;) {
        if (auto ok = check(); !ok) {
          return std::unexpected(ok.error());
        }
        auto entry = listing->next();
        if (!entry) {
          return std::unexpected(workspace_io_error("enumerate managed roots", managed_.path, entry.error()));
        }
        if (auto ok = check(); !ok) {
          return std::unexpected(ok.error());
        }
        if (!*entry) {
          break;
        }
        // Counts every entry read, including names that are not run roots, and gives up the
        // selection instead of working on a partial listing.
        if (++seen > k_janitor_entry_limit) {
          return std::unexpected(
              workspace_io_error("select abandoned workspaces", managed_.path, "managed child limit exceeded"));
        }
        std::string& name = (*entry)->name;
        if (!is_run_root_entry_name(name)) {
          continue;
        }
        insert_capped_candidate(name <= cursor->text ? wrapped : ahead, std::move(name));
      }
      if (auto ok = check(); !ok) {
        return std::unexpected(ok.error());
      }
      const auto& chosen = ahead.empty() ? wrapped : ahead;
      // The set's order carries over, so names.back() is the greatest name of the batch and
      // becomes the stored cursor.
      std::vector<std::string> names(chosen.begin(), chosen.end());
      if (!names.empty()) {
        if (auto written =
                write_coordinator_cursor(sys_, managed_.coordinator.get(), coordinator_path, *cursor, names.back());
            !written) {
          // A failed cursor write is only reported; the names already chosen are still processed.
          janitor_report_push_detail(report_, written.error());
        }
      }
      return names;
    }();
    auto unlocked = unlock_coordinator(std::move(**guard), managed_.path);
    // A selection error takes precedence over an unlock error, being the earlier of the two.
    if (!selection) {
      return selection;
    }
    if (!unlocked) {
      return std::unexpected(unlocked.error());
    }
    return selection;
  }

  // Judges one name and starts its removal. The cheap barrier test comes first, then the
  // coordinator lock, then the lease lock, and only then the content. Both locks are tried without
  // waiting, so a busy root costs almost no time. The name may be gone since selection, which
  // counts as preserved.
  void process(const std::string& name) {
    const Candidate candidate = classify(name);
    auto barrier = platform::mutation_barrier_exists(candidate.uuid);
    if (!barrier) {
      preserve(fmt::format("inspect managed-root mutation barrier failed: {}", barrier.error().text()));
      return;
    }
    if (*barrier) {
      preserve();  // a live process is changing this root
      return;
    }
    auto guard = try_lock_coordinator(managed_);
    if (!guard) {
      preserve(workspace_error_message(guard.error()));
      return;
    }
    if (!*guard) {
      preserve();
      return;
    }
    const int managed = managed_.handle.get();
    auto entry = platform::open_directory_at(sys_, managed, name);
    if (!entry || !platform::check_owned_by_current_user(sys_, entry->get())) {
      preserve();
      return;
    }
    // Taken from the open descriptor; later renames and removals are bound to it, so a different
    // directory put under the same name is not the one acted on.
    auto identity = platform::identity_fd(sys_, entry->get());
    if (!identity) {
      preserve();
      return;
    }
    auto lease_status = platform::stat_at(sys_, entry->get(), std::string(k_lease_name));
    // An empty staging directory may belong to a creator that has not written its lease yet, so it
    // must also be old. An empty ".deleting-" directory needs no waiting, and an empty "run-"
    // directory does not qualify.
    bool unmarked = false;
    if (candidate.kind == EntryKind::Staging) {
      unmarked = directory_is_empty(sys_, entry->get()) && unmarked_staging_root_is_stale(sys_, entry->get(), now_);
    } else if (candidate.kind == EntryKind::Deleting) {
      unmarked = directory_is_empty(sys_, entry->get());
    }
    if (!lease_status) {
      if (lease_status.error().is_os(ENOENT) && unmarked) {
        auto removed = remove_empty_unmarked_root(name, entry->get(), *identity);
        auto unlocked = unlock_coordinator(std::move(**guard), managed_.path);
        if (!removed) {
          preserve(fmt::format("empty unmarked-root cleanup failed for {}: {}", name, removed.error().text()));
        } else if (!unlocked) {
          preserve(fmt::format("empty unmarked-root cleanup failed for {}: {}", name,
                               workspace_error_message(unlocked.error())));
        } else {
          report_.reclaimed = saturating_add(report_.reclaimed, 1);
        }
        return;
      }
      // Reached without a lease when the empty-directory route did not apply. A root that is still
      // empty, or whose lease cannot be inspected, is kept; one with content but no lease goes on
      // as damaged.
      if (!lease_status.error().is_os(ENOENT) || directory_is_empty(sys_, entry->get())) {
        preserve();
        return;
      }
    }
    // A control name that cannot be trusted makes the root damaged; so
    // does, once no owner holds it, a lease or heartbeat that is not this
    // root's. A test can do either to its own run root.
    std::optional<std::string> damage = control_name_damage(sys_, entry->get());
    if (!damage && !lease_status) {
      damage = fmt::format("{} is missing", k_lease_name);
    }
    std::optional<UniqueFd> lease;
    std::optional<LeaseMarker> record;
    if (lease_status && S_ISREG(lease_status->st_mode)) {
      auto opened = open_cleanup_lease(sys_, entry->get(), k_lease_name);
      if (!opened) {
        preserve();
        return;
      }
      // Getting this lock shows that no process holds the lease now. The record is read only
      // afterwards, and the lock is kept through the judgement below.
      auto locked = platform::try_lock_exclusive(sys_, opened->get());
      if (!locked) {
        preserve(fmt::format("lease lock failed: {}", locked.error().text()));
        return;
      }
      if (*locked == platform::LockAttempt::Busy) {
        preserve();  // the owner, or a janitor removing the root, holds it
        return;
      }
      record = read_lease_marker(sys_, opened->get());
      if (!record || record->schema != 1 || record->run_id != candidate.uuid) {
        // Dropped so that a lease naming another run cannot support a cleanup-ready marker further
        // down. Damage found earlier keeps its own message.
        record.reset();
        if (!damage) {
          damage = fmt::format("{} does not name this root", k_lease_name);
        }
      } else if (!damage && candidate.kind == EntryKind::Run) {
        damage = heartbeat_damage(sys_, entry->get(), *record);
      }
      lease = std::move(*opened);
    }
    const std::string not_yet = fmt::format("managed root is not yet reclaimable: {}", name);
    // Someone's leave to keep the root holds whatever else is wrong with it;
    // anything but a regular file at that name is damage, not leave.
    if (auto retain = platform::stat_at(sys_, entry->get(), std::string(k_retain_name));
        retain && S_ISREG(retain->st_mode)) {
      preserve(not_yet);
      return;
    }
    if (damage) {
      // The owner's own leave still counts when its lease is intact.
      const bool ready = record && cleanup_ready_names_lease(sys_, entry->get(), *record, lease->get());
      reclaim_damaged(name, candidate, std::move(*entry), *identity, std::move(**guard), *damage, ready);
      return;
    }
    bool reclaimable = false;
    switch (candidate.kind) {
      case EntryKind::Staging:
        // A staging root that holds anything beyond its two marker files is kept, whatever its
        // age.
        reclaimable = holds_only_lease_and_heartbeat(sys_, entry->get()) &&
                      staging_root_is_stale(sys_, entry->get(), *record, now_);
        break;
      case EntryKind::Deleting:
        // With only the lease left there is no heartbeat or cleanup-ready marker to judge by; the
        // lock taken above has to be evidence enough.
        reclaimable = holds_only_lease_marker(sys_, entry->get()) ||
                      run_root_is_reclaimable(sys_, entry->get(), *record, lease->get(), now_);
        break;
      case EntryKind::Run:
        reclaimable = run_root_is_reclaimable(sys_, entry->get(), *record, lease->get(), now_);
        break;
    }
    if (!reclaimable) {
      preserve(not_yet);
      return;
    }
    const std::string target = ".deleting-" + candidate.uuid;
    if (!claim_and_unlock(name, target, *identity, std::move(**guard))) {
      return;
    }
    // The open directory and the locked lease move into the job, so the lock outlasts this call if
    // more slices are needed.
    Job job{target, *identity, DeletionCapability{true, std::move(*entry), true, std::move(*lease), true}};
    (void)slice(std::move(job));
  }

  // A damaged root is reclaimed a day after its last write, or at once when
  // its owner marked it cleanup-ready. Its names are never trusted: the
  // removal opens the root by name and identity and takes whatever stands
  // at a control name away as it is, a link as a link.
  void reclaim_damaged(const std::string& name, const Candidate& candidate, UniqueFd entry,
                       const platform::ManagedObjectIdentity& identity, CoordinatorGuard guard,
                       const std::string& damage, bool ready) {
    if (!ready && !damaged_root_is_stale(sys_, entry.get(), now_)) {
      preserve(fmt::format("damaged managed root is not yet reclaimable: {}: {}", name, damage));
      return;
    }
    entry = UniqueFd();
    // Created while the coordinator is still held. A janitor that comes to this UUID later finds
    // the barrier in its first test, and one already past that test fails here with EEXIST.
    auto barrier = platform::create_mutation_barrier(candidate.uuid);
    if (!barrier) {
      if (barrier.error().is_os(EEXIST)) {
        preserve();  // another process took the root up meanwhile
      } else {
        preserve(fmt::format("create managed-root mutation barrier failed: {}", barrier.error().text()));
      }
      return;
    }
    const std::string target = ".deleting-" + candidate.uuid;
    // On failure the barrier is closed on return, since no job has taken it over.
    if (!claim_and_unlock(name, target, identity, std::move(guard))) {
      return;
    }
    janitor_report_push_detail(report_, fmt::format("reclaiming damaged managed root {}: {}", name, damage));
    (void)slice(Job{target, identity, DeletionCapability{}, std::move(*barrier)});
  }

  // Claims the root under `target`, then lets the coordinator go; false (the
  // root preserved) when either fails.
  bool claim_and_unlock(const std::string& name, const std::string& target,
                        const platform::ManagedObjectIdentity& identity, CoordinatorGuard guard) {
    // The rename has to come before the unlock, as names in the managed root change only under the
    // coordinator lock. The unlock is attempted whether or not the claim worked.
    auto claimed = claim(name, target, identity);
    auto unlocked = unlock_coordinator(std::move(guard), managed_.path);
    // The root may already bear its target name here; it still counts as preserved because its
    // removal does not start.
    if (!unlocked) {
      preserve(fmt::format("coordinator unlock failed: {}", workspace_error_message(unlocked.error())));
      return false;
    }
    if (!claimed) {
      preserve();
      return false;
    }
    return true;
  }

  // The lease stays open and locked across the rename, so no other janitor
  // can take the root in between.
  std::expected<void, WorkspaceError> claim(const std::string& name, const std::string& target,
                                            const platform::ManagedObjectIdentity& identity) {
    if (spent()) {
      return std::unexpected(workspace_io_error(
          "claim abandoned workspace", name,
          IoError::custom(IoError::Kind::TimedOut, "janitor cleanup deadline exceeded before claim")));
    }
    // A root that an earlier run left half removed already has the right name.
    if (name == target) {
      return {};
    }
    if (auto renamed =
            platform::rename_by_identity(sys_, managed_.handle.get(), name, managed_.handle.get(), target, identity);
        !renamed) {
      return std::unexpected(workspace_io_error("claim abandoned workspace", name, renamed.error()));
    }
    return {};
  }

  // Runs with the coordinator lock held. Identity and emptiness are checked again right before the
  // removal, because the directory may have been filled or replaced since process looked.
  platform::IoResult<void> remove_empty_unmarked_root(const std::string& name, int entry,
                                                      const platform::ManagedObjectIdentity& expected) {
    const auto changed = IoError::custom(IoError::Kind::Other, "empty deleting root changed before removal");
    if (spent()) {
      return std::unexpected(IoError::custom(IoError::Kind::TimedOut, "cleanup slice cooperative deadline reached"));
    }
    auto identity = platform::identity_fd(sys_, entry);
    if (!identity) {
      return std::unexpected(identity.error());
    }
    if (*identity != expected || !directory_is_empty(sys_, entry)) {
      return std::unexpected(changed);
    }
    // Asked a second time because reading the directory may have used up what was left.
    if (spent()) {
      return std::unexpected(IoError::custom(IoError::Kind::TimedOut, "cleanup slice cooperative deadline reached"));
    }
    if (auto removed = platform::remove_child_by_identity(sys_, managed_.handle.get(), name, expected); !removed) {
      return std::unexpected(removed.error());
    }
    // Success is reported only when the name is really gone; any other answer is returned as an
    // error.
    auto status = platform::stat_at(sys_, managed_.handle.get(), name);
    if (status) {
      return std::unexpected(
          IoError::custom(IoError::Kind::Other, "empty deleting root remains after exact-handle removal"));
    }
    if (!status.error().is_os(ENOENT)) {
      return std::unexpected(status.error());
    }
    return {};
  }

  // One removal slice; answers the slice's progress.
  std::uint64_t slice(Job job) {
    // Passes the start of the run, not of this slice, so that all slices draw on the same time.
    const JanitorRemovalContext context{managed_.handle.get(), start_, managed_.clock.now};
    auto outcome = janitor_removal_slice(sys_, context, job.name, job.identity, job.capability);
    if (std::holds_alternative<JanitorRemovalFinished>(outcome)) {
      report_.reclaimed = saturating_add(report_.reclaimed, 1);
      // A finished root counts as progress even if this slice took away little, which keeps drain
      // going for the others.
      return 1;
    }
    if (auto* error = std::get_if<IoError>(&outcome)) {
      preserve(fmt::format("cleanup failed for {}: {}", job.name, error->text()));
      // The job is not queued again, so a root that fails is tried no further in this run, and its
      // descriptors close with it.
      return 0;
    }
    const auto removed = std::get<JanitorRemovalNotFinished>(outcome).removed;
    // Goes to the back of the queue, so one huge tree does not hold up smaller ones.
    queue_.push_back(std::move(job));
    return removed;
  }

  void drain() {
    while (!queue_.empty() && !spent()) {
      std::uint64_t progress = 0;
      // The count is fixed when the round begins, so a job queued again during the round waits for
      // the next one.
      for (std::size_t count = queue_.size(); count > 0 && !spent(); --count) {
        Job job = std::move(queue_.front());
        queue_.pop_front();
        progress = saturating_add(progress, slice(std::move(job)));
      }
      // A round without progress would only repeat itself. If three jobs yield 5, 1 for a finished
      // root and 0, the sum is 6 and the two left get another round; if both then yield 0, the
      // loop ends.
      if (progress == 0) {
        break;
      }
    }
    // These roots keep their ".deleting-" names, by which a later run can recognize them and go
    // on.
    for (const auto& job : queue_) {
      preserve(fmt::format("cleanup deferred for {}", job.name));
    }
    // Destroys the jobs and closes the leases and barriers they hold, so another janitor can take
    // the roots up.
    queue_.clear();
  }

  const ManagedRoot& managed_;
  platform::Sys& sys_;
  // Wall-clock time in the units of current_filetime, fixed for the run so that all roots are
  // measured against the same moment.
  std::int64_t now_;
  // Taken from the steady clock, so a change of the system time does not stretch or cut the
  // budget.
  std::chrono::steady_clock::time_point start_;
  JanitorReport report_;
  std::deque<Job> queue_;
};

}  // namespace

// `now` must be in the units that current_filetime returns, since it is compared with converted
// file times.
JanitorReport select_abandoned_workspaces(const ManagedRoot& managed, std::int64_t now) {
  return Janitor(managed, now).run();
}

std::int64_t current_filetime() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return filetime_from_unix(now.tv_sec, now.tv_nsec);
}

}  // namespace zorbek::cli::workspace
