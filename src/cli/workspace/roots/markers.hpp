#pragma once
// The marker files at the top of a run root: the lease (who owns the root;
// held open under an exclusive flock while the root lives), the heartbeat
// (same content; its modification time is the sign of life), the
// cleanup-ready marker (the owner's leave to reclaim, naming the lease by
// device and inode) and the retain marker (never written by us).
//
// Written form: compact JSON, fields in order, then one line feed. Reading
// accepts the keys in any order (each exactly once), the array form, and an
// owner written as a one-key object with a null value; at most 65,536 bytes.
// Markers are read with pread, never through a shared file offset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/workspace/disk_cleanup.hpp"
#include "cli/workspace/workspace_error.hpp"
#include "platform/fd/handle_ops.hpp"
#include "platform/fd/sys.hpp"
#include "platform/fd/unique_fd.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::string_view k_lease_name = ".zorbek-lease.json";
inline constexpr std::string_view k_heartbeat_name = ".zorbek-heartbeat.json";
inline constexpr std::string_view k_cleanup_ready_name = ".zorbek-cleanup-ready.json";
inline constexpr std::string_view k_retain_name = ".zorbek-retain.json";

// 24 hours in 100-nanosecond units: a heartbeat this old or older is stale.
inline constexpr std::int64_t k_heartbeat_stale_after = 864'000'000'000;
// 1970-01-01 UTC in 100-nanosecond units since 1601-01-01 UTC.
inline constexpr std::int64_t k_unix_epoch_filetime = 116'444'736'000'000'000;

[[nodiscard]] std::string_view workspace_owner_text(WorkspaceOwner owner);

struct LeaseMarker {
  std::uint32_t schema = 1;
  std::string run_id;
  std::uint64_t created_unix_seconds = 0;
  WorkspaceOwner owner = WorkspaceOwner::public_execution;
  bool operator==(const LeaseMarker&) const = default;
};

struct CleanupReadyMarker {
  std::uint32_t schema = 1;
  std::string run_id;
  WorkspaceOwner owner = WorkspaceOwner::public_execution;
  std::uint64_t lease_device = 0;
  std::uint64_t lease_inode = 0;
  bool operator==(const CleanupReadyMarker&) const = default;
};

struct LeaseRecord {
  LeaseMarker marker;
  platform::ManagedObjectIdentity identity;
  bool operator==(const LeaseRecord&) const = default;
};

// The written byte forms, line feed included.
[[nodiscard]] std::string lease_marker_bytes(const LeaseMarker& marker);
[[nodiscard]] std::string cleanup_ready_marker_bytes(const CleanupReadyMarker& marker);
// The reading rules; none for anything that is not a marker.
[[nodiscard]] std::optional<LeaseMarker> parse_lease_marker(std::string_view bytes);
[[nodiscard]] std::optional<CleanupReadyMarker> parse_cleanup_ready_marker(std::string_view bytes);

// Never fail: anything unreadable is none.
[[nodiscard]] std::optional<LeaseMarker> read_lease_marker(platform::Sys& sys, int fd);
[[nodiscard]] std::optional<CleanupReadyMarker> read_cleanup_ready_marker(platform::Sys& sys, int root);

// A marker of the root opened for reading: a regular file of ours, else
// `Io` "open cleanup lease" ("managed entry is not a regular file") or
// "verify cleanup lease owner".
[[nodiscard]] std::expected<platform::UniqueFd, WorkspaceError> open_cleanup_lease(platform::Sys& sys, int root,
                                                                                   std::string_view name);

// The marker and identity of an open lease or heartbeat.
[[nodiscard]] std::expected<LeaseRecord, WorkspaceError> identify_workspace_lease(platform::Sys& sys, int fd,
                                                                                  std::string_view path);

// Reopens the lease, proves it is `expected` (identity and content) and
// locks it; the lock lasts while the returned descriptor is open.
[[nodiscard]] std::expected<platform::UniqueFd, WorkspaceError> reopen_workspace_lease(platform::Sys& sys, int root,
                                                                                       const LeaseRecord& expected,
                                                                                       std::string_view root_path);
// The same for the heartbeat, without a lock.
[[nodiscard]] std::expected<platform::UniqueFd, WorkspaceError> reopen_workspace_heartbeat(platform::Sys& sys, int root,
                                                                                           const LeaseRecord& expected,
                                                                                           std::string_view root_path);

// 100-nanosecond units since 1601-01-01 UTC of a time since 1970.
[[nodiscard]] std::int64_t filetime_from_unix(std::int64_t seconds, std::int64_t nanoseconds);

// True when the heartbeat matches the lease (schema 1, run id, owner) and
// its modification time lies 24 hours or more before `now` (FILETIME units).
[[nodiscard]] bool heartbeat_is_stale(platform::Sys& sys, int root, const LeaseMarker& lease, std::int64_t now);

// Creates `name` under `dir` whole: an unnamed 0600 file (O_TMPFILE) is
// written, fsynced, optionally flock-ed, and only then linked to its name, so
// no reader ever sees it partial. Falls back to exclusive creation written in
// place where the file system has no O_TMPFILE. EEXIST when the name exists.
[[nodiscard]] platform::IoResult<platform::UniqueFd> create_marker_whole(platform::Sys& sys, int dir,
                                                                         const std::string& name,
                                                                         std::string_view bytes, bool lock);

// Writes the cleanup-ready marker whole (an unnamed file linked in), unless
// an equal one is there; a stale or partial one is removed first.
[[nodiscard]] std::expected<void, WorkspaceError> write_cleanup_ready_marker(
    platform::Sys& sys, int root, std::string_view root_path, std::string_view run_id, WorkspaceOwner owner,
    const platform::ManagedObjectIdentity& lease);

}  // namespace zorbek::cli::workspace
