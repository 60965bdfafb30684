#pragma once
// The start-up janitor: reclaims run roots whose owner ended without
// releasing them. Under the coordinator it selects a fair slice of at most
// 256 entry names after the coordinator's cursor (wrapping to the smallest
// names when nothing follows it) and moves the cursor on; then, per
// candidate and again under the coordinator, it decides whether the owner is
// gone (no mutation barrier, lease not locked) and the root is reclaimable
// (cleanup-ready marker naming the lease, or a heartbeat 24 hours old),
// claims it by renaming it to ".deleting-<id>" and removes it, all within
// 30 s of its start. It never fails: every problem is a note of its report.
//
// A root whose control files cannot be trusted is damaged: a control name
// holding anything but a regular file, a lease that is missing or not this
// root's, a published root's heartbeat that is missing or not its lease's.
// A test can do any of these to its own run root. Nothing at those names is
// followed; with no owner alive (the mutation barrier) the root is reclaimed
// a day after its last write, or at once when its intact lease is named by
// the owner's cleanup-ready marker, and either way it is noted. A regular
// retain marker still keeps it.

#include <cstdint>

#include "cli/workspace/disk_cleanup.hpp"
#include "cli/workspace/roots/managed_root.hpp"

namespace zorbek::cli::workspace {

inline constexpr std::size_t k_janitor_candidate_limit = 256;
inline constexpr std::uint64_t k_janitor_entry_limit = 100'000;
inline constexpr auto k_janitor_selection_limit = std::chrono::seconds(5);

// `now` is the wall-clock time in 100-nanosecond units since 1601-01-01 UTC
// (see `filetime_from_unix`); the monotonic clock is the managed root's.
[[nodiscard]] JanitorReport select_abandoned_workspaces(const ManagedRoot& managed, std::int64_t now);

// The wall clock in the janitor's units.
[[nodiscard]] std::int64_t current_filetime();

}  // namespace zorbek::cli::workspace
