/*
 * Builds a run root under a staging name and publishes it by a rename, so that the published name
 * appears only once the lease and heartbeat are written. Until the rename, a failure rolls the
 * staging directory back through rollback_new_directory; after it, the root is marked
 * cleanup-ready and left in place. Creation runs under the coordinator lock from before the
 * staging directory exists until the result is verified. The handles collected on the way end up
 * in the returned ManagedRunRoot, whose heartbeat refresh_workspace_heartbeat then keeps fresh.
 */
#include "cli/workspace/roots/run_root.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "cli/workspace/worker_tree.hpp"
#include "platform/fd/managed_object.hpp"
#include "platform/lock/file_lock.hpp"
#include "util/fatal.hpp"
#include "util/uuid.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::UniqueFd;

namespace {

// Upper limit on waiting for the coordinator when a root is created; past it, creation fails with
// the lock's error.
constexpr auto k_coordinator_wait = std::chrono::seconds(5);

}  // namespace

// Removes a half-built directory and returns the error to report. The name is removed only if it
// still has the identity recorded at creation, so a directory put there by someone else is left
// alone. The primary error comes back unchanged when the rollback works; otherwise the rollback's
// failure is added to its text.
WorkspaceError rollback_new_directory(platform::Sys& sys, int managed, const std::string& name,
                                      const platform::ManagedObjectIdentity& identity, const std::string& staging_path,
                                      WorkspaceError primary) {
  std::string secondary;
  auto status = platform::stat_at(sys, managed, name);
  if (!status) {
    secondary = status.error().text();
  } else if (platform::identity_of(*status) != identity) {
    secondary = "remove target identity changed";
  } else if (auto removed = remove_worker_entry_tree(sys, managed, name, std::nullopt, staging_path, 1); !removed) {
    secondary = workspace_error_message(removed.error());
  } else {
    return primary;
  }
  const std::string suffix = "; secondary new-directory rollback failure: " + secondary;
  // An Io error keeps its operation and path and only gains the suffix. The other kinds are turned
  // into an Io error that carries both messages.
  if (auto* io = std::get_if<WorkspaceError::Io>(&primary.value)) {
    io->message += suffix;
    return primary;
  }
  return workspace_io_error("construct managed directory", staging_path, workspace_error_message(primary) + suffix);
}

std::expected<ManagedRunRoot, WorkspaceError> create_run_root(const ManagedRoot& managed, WorkspaceOwner owner) {
  platform::Sys& sys = *managed.sys;
  auto guard = lock_coordinator(managed, managed.clock.now() + k_coordinator_wait);
  if (!guard) {
    return std::unexpected(guard.error());
  }
  // Without a random id there is no unique name to build on, so this is fatal and not an error for
  // the caller. Nothing is on disk yet at this point.
  auto uuid = util::random_uuid_v4();
  if (!uuid) {
    util::fatal_internal("random source for a run id: " + uuid.error());
  }
  const std::string run_id = *uuid;
  const std::string staging_name = ".staging-" + run_id;
  const std::string published_name = "run-" + run_id;
  const std::string staging_path = fmt::format("{}/{}", managed.path, staging_name);
  const std::string published_path = fmt::format("{}/{}", managed.path, published_name);

  auto creating =
      platform::create_managed_object(sys, managed.handle.get(), staging_name, platform::ManagedCreateKind::Directory);
  if (!creating) {
    return std::unexpected(workspace_io_error("create staging root", managed.path, creating.error()));
  }
  auto staging_identity = platform::identity_fd(sys, creating->get());
  if (!staging_identity) {
    // Nothing proves the name is ours any more: leave it for the janitor.
    return std::unexpected(workspace_io_error("identify staging root", staging_path, staging_identity.error()));
  }
  // Valid only between the creation of the staging directory and its rename. Afterwards the
  // staging name no longer leads to the directory, and a rollback would fail to find it.
  auto fail = [&](WorkspaceError error) -> std::expected<ManagedRunRoot, WorkspaceError> {
    return std::unexpected(rollback_new_directory(sys, managed.handle.get(), staging_name, *staging_identity,
                                                  staging_path, std::move(error)));
  };

  auto barrier = platform::create_mutation_barrier(run_id);
  if (!barrier) {
    return fail(workspace_io_error("create managed-root mutation barrier", staging_path, barrier.error()));
  }
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before 1970 gives a negative count, which the cast to an unsigned integer
  // below would turn into a huge time. The marker stores whole seconds: 12.9 s is stored as 12.
  if (since_epoch.count() < 0) {
    return fail(workspace_io_error("read system time", staging_path, "second time provided was later than self"));
  }
  const LeaseMarker marker{
      1, run_id, static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count()),
      owner};
  // The lease and the heartbeat are written with the same bytes, so either file identifies the
  // run.
  const std::string bytes = lease_marker_bytes(marker);
  const std::string lease_path = fmt::format("{}/{}", staging_path, k_lease_name);
  const std::string heartbeat_path = fmt::format("{}/{}", staging_path, k_heartbeat_name);
  auto lease = create_marker_whole(sys, creating->get(), std::string(k_lease_name), bytes, true);
  if (!lease) {
    return fail(workspace_io_error("create lease marker", lease_path, lease.error()));
  }
  auto heartbeat = create_marker_whole(sys, creating->get(), std::string(k_heartbeat_name), bytes, false);
  if (!heartbeat) {
    return fail(workspace_io_error("create heartbeat marker", heartbeat_path, heartbeat.error()));
  }
  // Kept in the root's lease record. Later steps use it to recognise the lease file, and the
  // cleanup-ready marker is written with it.
  auto lease_identity = platform::identity_fd(sys, lease->get());
  if (!lease_identity) {
    return fail(workspace_io_error("identify lease marker", lease_path, lease_identity.error()));
  }
  // The run gets its own handle on the managed directory, so it does not depend on how long
  // `managed` keeps its handle open.
  auto managed_copy = platform::reopen_directory(sys, managed.handle.get());
  if (!managed_copy) {
    return fail(workspace_io_error("clone managed root", managed.path, managed_copy.error()));
  }
  // A second handle on the run directory, apart from the one in `creating`. It goes into the
  // deletion slot, and a release can hand it over to the removal while the root's main handle
  // stays open.
  auto deletion = platform::reopen_directory(sys, creating->get());
  if (!deletion) {
    return fail(workspace_io_error("open managed root deletion capability", staging_path, deletion.error()));
  }
  auto coordinator_file = platform::open_file_at(sys, managed.handle.get(), std::string(k_coordinator_name), O_RDWR);
  if (!coordinator_file) {
    return fail(workspace_io_error("open coordinator", managed.path, coordinator_file.error()));
  }

  // The last step that can be rolled back, which is why the handles are opened before it. They
  // refer to the directory itself and stay good across the rename.
  if (auto published = platform::rename_by_identity(sys, managed.handle.get(), staging_name, managed.handle.get(),
                                                    published_name, *staging_identity);
      !published) {
    return fail(workspace_io_error("publish managed root", staging_path, published.error()));
  }
  ManagedRunRoot run{published_path,
                     run_id,
                     LeaseRecord{marker, *lease_identity},
                     managed.lock,
                     std::move(*creating),
                     std::move(*managed_copy),
                     std::move(*coordinator_file),
                     std::move(*barrier),
                     owner,
                     RunRootNamespaceState::Published,
                     &sys,
                     managed.clock.now};
  // The slots are filled only after the rename, so a failure before it closes these descriptors as
  // the locals go out of scope.
  run.slots->lease = std::make_shared<UniqueFd>(std::move(*lease));
  run.slots->heartbeat = std::move(*heartbeat);
  run.slots->deletion = std::move(*deletion);
  // Looks the published name up again to prove that it leads to the directory built here. A wrong
  // identity and a failed lookup give different errors, but both abandon the root.
  auto status = platform::stat_at(sys, managed.handle.get(), published_name);
  if (!status || platform::identity_of(*status) != *staging_identity) {
    WorkspaceError error = status ? invalid_path(published_path)
                                  : workspace_io_error("identify published root", published_path, status.error());
    // Published but not proven: leave it marked for the janitor.
    (void)write_cleanup_ready_marker(sys, run.root.get(), published_path, run_id, owner, *lease_identity);
    return std::unexpected(std::move(error));
  }
  // If the coordinator cannot be released, the caller gets no root even though one was published.
  // The marker tells a janitor that the directory is free to reclaim.
  if (auto released = unlock_coordinator(std::move(*guard), managed.path); !released) {
    (void)write_cleanup_ready_marker(sys, run.root.get(), published_path, run_id, owner, *lease_identity);
    return std::unexpected(released.error());
  }
  return run;
}

// Bumps the heartbeat file's modification time through the open descriptor. The mutex keeps a
// claim from closing that descriptor in the middle of the call. Once a claim has taken the
// heartbeat, the slot is empty and a refresh returns an error, until a failed claim reopens it.
std::expected<void, WorkspaceError> refresh_workspace_heartbeat(const ManagedRunRoot& root) {
  std::lock_guard held(root.slots->heartbeat_mutex);
  if (!root.slots->heartbeat.valid()) {
    return std::unexpected(
        workspace_io_error("refresh workspace heartbeat", root.path, "managed root heartbeat is unavailable"));
  }
  // The first entry is the access time, left as it is; the second is the modification time, set to
  // now. The zero seconds are ignored with these special values.
  const timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
  if (root.sys->futimens(root.slots->heartbeat.get(), times) != 0) {
    return std::unexpected(workspace_io_error("refresh workspace heartbeat", root.path, IoError::os(errno)));
  }
  return {};
}

}  // namespace zorbek::cli::workspace
