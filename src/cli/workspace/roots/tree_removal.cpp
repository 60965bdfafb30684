/*
 * Deletes a directory tree in slices bounded by time and entry count, keeping its position on an
 * explicit stack instead of recursing. A slice proves the root's identity, empties the tree depth
 * first, then removes the control markers and finally the root itself. Nothing of the walk's
 * position survives a slice: the next one starts again at the root and finds less there. What does
 * carry over is the caller's DeletionCapability, whose held root and lease descriptors are marked
 * as spent when used and given back if the object is still in place. Above the slices sit a loop
 * for one total budget, a single-slice form for the janitor and a one-shot removal for managed
 * children.
 */
#include "cli/workspace/roots/tree_removal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "cli/workspace/roots/markers.hpp"
#include "platform/fd/managed_object.hpp"

namespace zorbek::cli::workspace {

using platform::IoError;
using platform::IoResult;
using platform::ManagedObjectIdentity;
using platform::UniqueFd;

namespace {

// The TimedOut kind carries meaning here: remove_tree_slice turns it into MoreWork once something
// was removed, and janitor_removal_slice reports it as not finished. Refusals use kind Other and
// so stay hard errors.
IoError timed_out(std::string_view text) { return IoError::custom(IoError::Kind::TimedOut, std::string(text)); }
IoError refused(std::string_view text) { return IoError::custom(IoError::Kind::Other, std::string(text)); }

constexpr std::string_view k_deadline_text = "cleanup slice cooperative deadline reached";
constexpr std::string_view k_limit_text = "cleanup slice cooperative limit reached";

// The order is the removal order in remove_control_markers. The lease stands last, so a stop part
// way through leaves it in place while the markers before it may already be gone.
const std::array<std::string_view, 4> k_control_markers = {k_retain_name, k_heartbeat_name, k_cleanup_ready_name,
                                                           k_lease_name};

bool is_control_marker(std::string_view name) {
  return std::find(k_control_markers.begin(), k_control_markers.end(), name) != k_control_markers.end();
}

// UTF-16 units of a name: one per code point, two above U+FFFF. Bytes that
// are not UTF-8 count one unit each.
std::uint64_t utf16_units(std::string_view name) {
  // Trace: a name made of "a" and one four-byte character with lead 0xF0 gives 1 + 2 = 3 units,
  // although it is five bytes long.
  std::uint64_t units = 0;
  for (std::size_t i = 0; i < name.size();) {
    const auto lead = static_cast<unsigned char>(name[i]);
    std::size_t length = 1;
    if (lead >= 0xF0 && lead < 0xF8) {
      length = 4;
    } else if (lead >= 0xE0) {
      length = 3;
    } else if (lead >= 0xC0) {
      length = 2;
    }
    // A sequence cut off by the end of the name falls to the other branch: a lead byte 0xE2
    // followed by one last byte counts as two units, and the index never passes the end.
    if (length > 1 && i + length <= name.size()) {
      units += length == 4 ? 2 : 1;
      i += length;
    } else {
      units += 1;
      i += 1;
    }
  }
  return units;
}

// One directory the walk has gone down into. The identity is kept so that the directory removed on
// the way back up is proven to be the one that was entered, even though its name is looked up
// again.
struct DescentFrame {
  std::string name;
  ManagedObjectIdentity identity;
  // The directory that holds `name`, kept open while the frame is among the
  // deepest few, so going back up a level costs one reopen instead of a walk
  // down from the root.
  UniqueFd parent;
};

// How many of the deepest frames keep their parent open: a deep chain then
// costs a walk from the root once per this many levels, and a removal holds
// at most this many descriptors.
constexpr std::size_t k_held_parents = 32;

// Fails at the maximum instead of wrapping to zero, since progress.removed being zero is what
// tells the walk that a slice achieved nothing.
IoResult<void> checked_add(std::uint64_t& counter, std::string_view overflow_text) {
  if (counter == std::numeric_limits<std::uint64_t>::max()) {
    return std::unexpected(refused(overflow_text));
  }
  ++counter;
  return {};
}

// Proves that `name` under `dir` is the object of the held descriptor `fd`
// (owned by us), unlinks it and checks that the name is gone.
IoResult<void> delete_by_handle(platform::Sys& sys, int dir, const std::string& name, int fd,
                                std::string_view changed_text, std::string_view remains_text,
                                const std::optional<ManagedObjectIdentity>& expected) {
  // Three objects have to agree before the unlink: the held descriptor, the identity the caller
  // expects (if given) and whatever stands at the name now. Ownership is checked first, so a
  // foreign object is refused before its name is even looked at.
  if (auto owned = platform::check_owned_by_current_user(sys, fd); !owned) {
    return std::unexpected(owned.error());
  }
  auto held = platform::identity_fd(sys, fd);
  if (!held) {
    return std::unexpected(held.error());
  }
  if (expected && *held != *expected) {
    return std::unexpected(refused(changed_text));
  }
  auto at_name = platform::stat_at(sys, dir, name);
  if (!at_name) {
    return std::unexpected(at_name.error());
  }
  if (platform::identity_of(*at_name) != *held) {
    return std::unexpected(refused(changed_text));
  }
  if (auto removed = platform::remove_child_by_identity(sys, dir, name, *held); !removed) {
    return removed;
  }
  // Only a clear "not found" counts as gone. If the lookup fails for another reason, the removal
  // is reported as failed, because absence was not proven.
  if (auto after = platform::stat_at(sys, dir, name); after || !after.error().not_found()) {
    return std::unexpected(refused(remains_text));
  }
  return {};
}

}  // namespace

// Compares against max - b before adding, so the test itself cannot overflow: with a.removed = max
// - 1 and b.removed = 3, max - 1 exceeds max - 3 and the result is max.
RemovalProgress add_progress_saturating(const RemovalProgress& a, const RemovalProgress& b) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  return RemovalProgress{a.examined > max - b.examined ? max : a.examined + b.examined,
                         a.removed > max - b.removed ? max : a.removed + b.removed};
}

// Reaching the budget exactly already counts as expired, so a budget of zero is expired from the
// start and no work is done under it.
bool SliceClock::expired() const { return clock() - start >= budget; }

IoResult<void> SliceClock::check() const {
  if (expired()) {
    return std::unexpected(timed_out(k_deadline_text));
  }
  return {};
}

// Opens a directory by name with the identity read twice, once from the name and once from the
// opened descriptor. Both have to match, and match `expected` when given, so an object swapped in
// between the two steps is refused.
IoResult<UniqueFd> open_checked_cleanup_directory(platform::Sys& sys, int dir, const std::string& name,
                                                  const std::optional<ManagedObjectIdentity>& expected,
                                                  const SliceClock& clock) {
  if (auto ok = clock.check(); !ok) {
    return std::unexpected(ok.error());
  }
  auto status = platform::stat_at(sys, dir, name);
  if (!status) {
    return std::unexpected(status.error());
  }
  if (!S_ISDIR(status->st_mode)) {
    return std::unexpected(refused("managed directory is not a real directory"));
  }
  auto opened = platform::open_directory_for_removal(sys, dir, name);
  if (!opened) {
    // The lookup saw a directory, so these two errors mean that the name was replaced by a link or
    // another kind of file before the open. They are reported with the same refusal as a failed
    // type check.
    if (opened.error().is_os(ELOOP) || opened.error().is_os(ENOTDIR)) {
      return std::unexpected(refused("managed directory is not a real directory"));
    }
    return std::unexpected(opened.error());
  }
  auto identity = platform::identity_fd(sys, opened->get());
  if (!identity) {
    return std::unexpected(identity.error());
  }
  if (*identity != platform::identity_of(*status) || (expected && *identity != *expected)) {
    return std::unexpected(refused("cleanup directory identity changed while opening"));
  }
  // The open may have taken up the rest of the budget. Returning here closes the new descriptor,
  // and the caller gets a timeout instead of a directory it has no time to work on.
  if (auto ok = clock.check(); !ok) {
    return std::unexpected(ok.error());
  }
  return opened;
}

namespace {

// The chain from the root down to the last frame, each step by name and
// identity; starts from a fresh description of the held root.
// Opens the directory the deepest frame names by walking down from the
// root, checking each level's identity; the deepest frames walked through
// keep their parent open again.
IoResult<UniqueFd> reopen_cleanup_cursor(platform::Sys& sys, int root, std::vector<DescentFrame>& frames,
                                         std::size_t& held, const SliceClock& clock) {
  auto fresh = platform::reopen_directory(sys, root);
  if (!fresh) {
    return fresh;
  }
  UniqueFd walked = std::move(*fresh);
  // A borrowed descriptor: its owner is either `walked` or the parent slot of a frame. Each is
  // replaced only after the next level has been opened through it.
  int at = walked.get();
  const std::size_t n = frames.size();
  for (std::size_t j = 0; j < n; ++j) {
    auto next = open_checked_cleanup_directory(sys, at, frames[j].name, frames[j].identity, clock);
    if (!next) {
      return next;
    }
    if (j + 1 == n) {
      return next;
    }
    // The directory just opened, named by frame j, is the parent of frame j + 1, which is why it
    // is stored there. With 40 frames the condition holds from index 8 on, so frames 8 to 39 get
    // their parents back, which is 32 descriptors.
    DescentFrame& below = frames[j + 1];
    if (!below.parent.valid() && n - (j + 1) <= k_held_parents) {
      below.parent = std::move(*next);
      ++held;
      at = below.parent.get();
    } else {
      walked = std::move(*next);
      at = walked.get();
    }
  }
  // Reached only with no frames at all, when the directory to return to is the root itself.
  return walked;
}

// The parent of the exhausted directory `dir`, which must be `expected`:
// reached through its "..", which is no link and costs one open however
// deep the walk is; when that is not the directory the walk came from
// (something moved meanwhile), the chain is walked down from the root again.
IoResult<UniqueFd> reopen_parent(platform::Sys& sys, int dir, const ManagedObjectIdentity& expected, int root,
                                 std::vector<DescentFrame>& frames, std::size_t& held, const SliceClock& clock) {
  // The exhausted frame must already be off the stack when this is called, because the fallback
  // walks to the last frame left and takes that one as the parent.
  if (auto ok = clock.check(); !ok) {
    return std::unexpected(ok.error());
  }
  auto up = platform::open_directory_at(sys, dir, "..");
  if (up) {
    if (auto identity = platform::identity_fd(sys, up->get()); identity && *identity == expected) {
      return up;
    }
  }
  return reopen_cleanup_cursor(sys, root, frames, held, clock);
}

// Chooses how the root is reached. Without a capability it is opened by name; with one, the walk
// goes through the held descriptor, so whatever now stands at the name is not followed.
IoResult<UniqueFd> obtain_root(platform::Sys& sys, int parent, const std::string& name,
                               const std::optional<ManagedObjectIdentity>& expected, DeletionCapability& capability,
                               const SliceClock& clock) {
  if (!capability.used) {
    return open_checked_cleanup_directory(sys, parent, name, expected, clock);
  }
  // The held root was already spent by an earlier removal. If the name still exists the removal is
  // refused; otherwise the lookup's own error is returned, normally "not found".
  if (!capability.root_present) {
    auto status = platform::stat_at(sys, parent, name);
    if (status) {
      return std::unexpected(refused("claimed cleanup root remains after its exact deletion capability was consumed"));
    }
    return std::unexpected(status.error());
  }
  // A fresh description is walked so that the capability keeps its own descriptor for the final
  // removal in remove_claimed_root.
  auto fresh = platform::reopen_directory(sys, capability.root.get());
  if (!fresh) {
    return fresh;
  }
  if (auto owned = platform::check_owned_by_current_user(sys, fresh->get()); !owned) {
    return std::unexpected(owned.error());
  }
  auto identity = platform::identity_fd(sys, fresh->get());
  if (!identity) {
    return std::unexpected(identity.error());
  }
  if (expected && *identity != *expected) {
    return std::unexpected(refused("claimed cleanup root capability changed identity"));
  }
  // This path bypasses open_checked_cleanup_directory, so the owner's access has to be granted
  // here before entries can be listed and unlinked. It comes after the ownership and identity
  // checks, so a directory that fails them is not changed.
  if (auto access = platform::make_directory_owner_accessible(sys, fresh->get()); !access) {
    return std::unexpected(access.error());
  }
  return fresh;
}

// Removes the lease through its held descriptor. Running out of time is not an error here: the
// call succeeds with `deadline_stopped` set, and the caller has to test that flag before it counts
// a removal.
IoResult<void> remove_lease_by_capability(platform::Sys& sys, int root, const SliceClock& clock,
                                          DeletionCapability& capability, bool& deadline_stopped) {
  if (!capability.lease_present) {
    return std::unexpected(refused("claimed cleanup lease remains after its exact deletion capability was consumed"));
  }
  // The slot is marked as spent before the attempt and given back when nothing was deleted. If the
  // name is gone after a failure, the slot stays spent and a lease that turns up later is refused.
  capability.lease_present = false;
  if (clock.expired()) {
    capability.lease_present = true;
    deadline_stopped = true;
    return {};
  }
  const std::string name(k_lease_name);
  auto removed = delete_by_handle(sys, root, name, capability.lease.get(),
                                  "claimed cleanup lease capability changed identity before removal",
                                  "claimed cleanup lease remains after exact-handle removal", std::nullopt);
  if (!removed) {
    // Still there (or proven to be someone else's): the slot stays usable.
    if (platform::stat_at(sys, root, name)) {
      capability.lease_present = true;
    }
    return removed;
  }
  capability.lease = UniqueFd();
  return {};
}

}  // namespace

// Expects a root with nothing but markers left. A marker that is missing is skipped without being
// counted, so a later slice can repeat the whole pass after an earlier one stopped half way.
IoResult<MarkerRemoval> remove_control_markers(platform::Sys& sys, int root, const SliceClock& clock,
                                               DeletionCapability& capability) {
  MarkerRemoval result;
  for (const std::string_view marker : k_control_markers) {
    if (clock.expired()) {
      result.deadline_stopped = true;
      return result;
    }
    const std::string name(marker);
    // Once a capability is in use, the lease may not be removed by name alone like the other
    // markers. It is first looked up, because a lease that is already gone needs no capability.
    if (marker == k_lease_name && capability.used) {
      auto present = platform::stat_at(sys, root, name);
      if (!present) {
        if (present.error().not_found()) {
          continue;
        }
        return std::unexpected(present.error());
      }
      if (auto removed = remove_lease_by_capability(sys, root, clock, capability, result.deadline_stopped); !removed) {
        return std::unexpected(removed.error());
      }
      // This test stands before the count: a stop on the deadline also arrives as success, and
      // counting it would report a lease that is still there as removed.
      if (result.deadline_stopped) {
        return result;
      }
      result.removed =
          result.removed == std::numeric_limits<std::uint64_t>::max() ? result.removed : result.removed + 1;
      continue;
    }
    auto opened = platform::open_path_at(sys, root, name);
    if (!opened) {
      if (opened.error().not_found()) {
        continue;
      }
      return std::unexpected(opened.error());
    }
    // The markers before the lease have no held descriptor, so each is opened just to prove its
    // owner and identity, then closed again before the unlink by that identity.
    if (auto owned = platform::check_owned_by_current_user(sys, opened->get()); !owned) {
      return std::unexpected(owned.error());
    }
    auto identity = platform::identity_fd(sys, opened->get());
    if (!identity) {
      return std::unexpected(identity.error());
    }
    *opened = UniqueFd();
    if (auto removed = platform::remove_child_by_identity(sys, root, name, *identity); !removed) {
      if (removed.error().not_found()) {
        continue;
      }
      return std::unexpected(removed.error());
    }
    result.removed = result.removed == std::numeric_limits<std::uint64_t>::max() ? result.removed : result.removed + 1;
  }
  return result;
}

IoResult<void> remove_claimed_root(platform::Sys& sys, int parent, const std::string& name,
                                   const std::optional<ManagedObjectIdentity>& expected, const SliceClock& clock,
                                   DeletionCapability& capability) {
  if (auto ok = clock.check(); !ok) {
    return ok;
  }
  // With no capability the name is the only handle there is. The caller's expected identity takes
  // precedence over the one just read, so a directory that replaced the root does not match and is
  // not removed.
  if (!capability.used) {
    auto status = platform::stat_at(sys, parent, name);
    if (!status) {
      return std::unexpected(status.error());
    }
    return platform::remove_child_by_identity(sys, parent, name, expected ? *expected : platform::identity_of(*status));
  }
  if (!capability.root_present) {
    return std::unexpected(refused("claimed cleanup root deletion capability is unavailable"));
  }
  // Same rule as for the lease: spent first, usable again if the name still exists after a
  // failure. A retry then starts from the held root instead of being refused in obtain_root.
  capability.root_present = false;
  auto removed = delete_by_handle(sys, parent, name, capability.root.get(),
                                  "claimed cleanup root capability changed identity before removal",
                                  "claimed cleanup root remains after exact-handle removal", expected);
  if (!removed) {
    if (platform::stat_at(sys, parent, name)) {
      capability.root_present = true;
    }
    return removed;
  }
  capability.root = UniqueFd();
  return {};
}

namespace {

bool is_timed_out(const IoError& error) { return error.kind == IoError::Kind::TimedOut; }

// Moves the directory `name` of `dir` (of `identity`) to the root under a
// fresh name. Moving a directory to another parent rewrites its "..", so it
// is made writable for us first, as every directory the walk opens is. A
// name that is taken is never replaced: the next one is tried.
IoResult<void> hoist_to_root(platform::Sys& sys, int dir, const std::string& name,
                             const ManagedObjectIdentity& identity, int root, const SliceClock& clock) {
  // The descriptor is closed again at the end of this statement; the open is wanted for its checks
  // and for the access it sets up.
  if (auto opened = open_checked_cleanup_directory(sys, dir, name, identity, clock); !opened) {
    return std::unexpected(opened.error());
  }
  constexpr int k_attempts = 16;
  // For inode 77 the names tried are .zorbek-deep-77, then .zorbek-deep-77-1 up to
  // .zorbek-deep-77-15. Only EEXIST leads to another try; success, another error or the sixteenth
  // collision is returned as it is.
  for (int attempt = 0;; ++attempt) {
    const std::string target = attempt == 0 ? fmt::format(".zorbek-deep-{}", identity.inode)
                                            : fmt::format(".zorbek-deep-{}-{}", identity.inode, attempt);
    auto moved = platform::rename_by_identity(sys, dir, name, root, target, identity);
    if (moved || !moved.error().is_os(EEXIST) || attempt + 1 == k_attempts) {
      return moved;
    }
  }
}

// The walk of one slice; `progress` is updated as it goes so that the
// caller can tell a stop after removals from one before any.
IoResult<SliceOutcome> walk_slice(platform::Sys& sys, int parent, const std::string& name,
                                  const std::optional<ManagedObjectIdentity>& expected, DeletionCapability& capability,
                                  const SliceClock& clock, RemovalProgress& progress) {
  auto root = obtain_root(sys, parent, name, expected, capability, clock);
  if (!root) {
    return std::unexpected(root.error());
  }
  auto root_status = platform::stat_fd(sys, root->get());
  if (!root_status) {
    return std::unexpected(root_status.error());
  }
  // The root's device is the reference for the whole walk: a directory on another device is a
  // mount point, and its contents do not belong to this tree.
  const std::uint64_t volume = static_cast<std::uint64_t>(root_status->st_dev);
  const ManagedObjectIdentity root_identity = platform::identity_of(*root_status);
  const UniqueFd root_fd = std::move(*root);

  // The stack names the path from the root to the directory being listed. Its last frame is that
  // directory, and an empty stack means that the root itself is being listed.
  std::vector<DescentFrame> frames;
  std::size_t held = 0;  // frames whose parent is open
  std::uint64_t cursor = 0;
  // The listing gets its own description and consumes it, while `root_fd` stays open for walking
  // down again, for hoisting and for the markers at the end.
  auto first = platform::reopen_directory(sys, root_fd.get());
  if (!first) {
    return std::unexpected(first.error());
  }
  std::optional<platform::DirectoryEnumeration> current = platform::DirectoryEnumeration::adopt(sys, std::move(*first));

  const auto out_of_budget = [&] { return progress.examined >= k_cleanup_slice_entries || clock.expired(); };
  for (;;) {
    // A stop after at least one removal is ordinary progress and asks for another slice. With no
    // removal it becomes a timeout error, so the caller can tell that this slice gained nothing.
    if (out_of_budget()) {
      if (progress.removed > 0) {
        return SliceOutcome::MoreWork;
      }
      return std::unexpected(timed_out("cleanup slice budget exhausted before progress"));
    }
    if (progress.examined >= k_cleanup_slice_entries) {
      return std::unexpected(timed_out("cleanup slice entry limit reached while preserving control markers"));
    }
    auto next = current->next();
    if (!next) {
      return std::unexpected(next.error());
    }
    if (!*next) {
      // The root has no more entries apart from control markers, so the descent is over and the
      // final steps follow the loop.
      if (frames.empty()) {
        break;
      }
      // The frame is popped before the parent is reopened, so that the last frame left, or the
      // root if there is none, identifies the parent.
      const DescentFrame done = std::move(frames.back());
      frames.pop_back();
      // Gives back exactly what the descent added. Entering "build" (5 units) and then "logs" (4
      // units) brings the cursor to 11 and then 20; leaving "logs" takes off 9 and returns it to
      // 11.
      cursor -= 2 * utf16_units(done.name) + 1;
      // The finished directory stays open until it has been removed, because its ".." is the cheap
      // way up when the parent is no longer held.
      const UniqueFd exhausted = std::move(*current).take_fd();
      current.reset();
      const bool parent_held = done.parent.valid();
      if (parent_held) {
        --held;
      }
      auto reopened = parent_held
                          ? platform::reopen_directory(sys, done.parent.get())
                          : reopen_parent(sys, exhausted.get(), frames.empty() ? root_identity : frames.back().identity,
                                          root_fd.get(), frames, held, clock);
      if (!reopened) {
        return std::unexpected(reopened.error());
      }
      if (auto removed = platform::remove_child_by_identity(sys, reopened->get(), done.name, done.identity); !removed) {
        return std::unexpected(removed.error());
      }
      if (auto counted = checked_add(progress.removed, "cleanup removal count overflow"); !counted) {
        return std::unexpected(counted.error());
      }
      // Listing the parent again from its start: what was removed is gone.
      current = platform::DirectoryEnumeration::adopt(sys, std::move(*reopened));
      continue;
    }
    const std::string entry = std::move((*next)->name);
    // Entries are counted as they are seen, markers included. Since a parent is listed again after
    // each subdirectory is removed, the same marker can be counted more than once in a slice.
    if (auto counted = checked_add(progress.examined, "cleanup entry count overflow"); !counted) {
      return std::unexpected(counted.error());
    }
    auto status = platform::stat_at(sys, current->fd(), entry);
    if (!status) {
      return std::unexpected(status.error());
    }
    // The markers go last, after everything else. A directory standing at a
    // marker's name is no marker: it is emptied like the rest.
    if (frames.empty() && is_control_marker(entry) && !S_ISDIR(status->st_mode)) {
      if (auto ok = clock.check(); !ok) {
        return std::unexpected(ok.error());
      }
      continue;
    }
    const ManagedObjectIdentity identity = platform::identity_of(*status);
    if (!S_ISDIR(status->st_mode)) {
      // The inspection just made is the identity check: nothing runs between it and the unlink.
      if (auto removed = platform::remove_inspected_child(sys, current->fd(), entry, *status); !removed) {
        return std::unexpected(removed.error());
      }
      if (auto counted = checked_add(progress.removed, "cleanup removal count overflow"); !counted) {
        return std::unexpected(counted.error());
      }
      continue;
    }
    if (static_cast<std::uint64_t>(status->st_dev) != volume) {
      return std::unexpected(refused("cleanup refuses to cross a filesystem boundary"));
    }
    const std::uint64_t units = utf16_units(entry);
    // The first test keeps 2 * units + 1 itself from overflowing and the second keeps the sum with
    // the cursor in range, so the limit comparison below works on true values.
    if (units > (std::numeric_limits<std::uint64_t>::max() - 1) / 2 ||
        cursor > std::numeric_limits<std::uint64_t>::max() - (2 * units + 1)) {
      return std::unexpected(refused("cleanup cursor size overflow"));
    }
    // The cursor is the summed cost of the names on the stack, 2 * units + 1 each, so either many
    // levels or long names can reach a limit. The move is not counted as a removal, and the
    // listing of the current directory simply goes on.
    if (frames.size() >= k_cleanup_depth_limit || cursor + 2 * units + 1 > k_cleanup_cursor_limit) {
      // Deeper than the cursor holds: the rest of the chain moves up to the
      // root, where the walk reaches it from the top once it is back there.
      if (auto hoisted = hoist_to_root(sys, current->fd(), entry, identity, root_fd.get(), clock); !hoisted) {
        return std::unexpected(hoisted.error());
      }
      continue;
    }
    auto opened = open_checked_cleanup_directory(sys, current->fd(), entry, identity, clock);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    cursor += 2 * units + 1;
    // The listing's descriptor becomes the frame's held parent. The position in that listing is
    // given up, as the parent is listed afresh on the way back.
    frames.push_back(DescentFrame{entry, identity, std::move(*current).take_fd()});
    // The parents held are always the deepest frames': let go of the highest.
    if (++held > k_held_parents) {
      frames[frames.size() - held].parent = UniqueFd();
      --held;
    }
    if (out_of_budget()) {
      return std::unexpected(timed_out(k_limit_text));
    }
    current = platform::DirectoryEnumeration::adopt(sys, std::move(*opened));
  }

  // The last listing is closed before the root's own removal begins. The markers can go now
  // because nothing else was left in the root when it was last listed.
  current.reset();
  auto markers = remove_control_markers(sys, root_fd.get(), clock, capability);
  if (!markers) {
    return std::unexpected(markers.error());
  }
  progress.removed = add_progress_saturating(progress, RemovalProgress{0, markers->removed}).removed;
  // Markers removed in this pass are enough for MoreWork. If there were none, a timeout is
  // returned, which remove_tree_slice still turns into MoreWork when the walk removed something
  // earlier in the slice.
  if (markers->deadline_stopped) {
    if (markers->removed > 0) {
      return SliceOutcome::MoreWork;
    }
    return std::unexpected(timed_out("cleanup deadline reached before final marker removal"));
  }
  if (clock.expired()) {
    return SliceOutcome::MoreWork;
  }
  // Without an expected identity from the caller, the one read at the start of the walk is used,
  // so the directory removed is the one that was emptied.
  if (auto removed = remove_claimed_root(sys, parent, name, expected ? expected : root_identity, clock, capability);
      !removed) {
    return std::unexpected(removed.error());
  }
  if (auto counted = checked_add(progress.removed, "cleanup removal count overflow"); !counted) {
    return std::unexpected(counted.error());
  }
  return SliceOutcome::Complete;
}

}  // namespace

SliceResult remove_tree_slice(platform::Sys& sys, int parent, const std::string& name,
                              const std::optional<ManagedObjectIdentity>& expected, std::chrono::nanoseconds budget,
                              DeletionCapability& capability, util::MonotonicClock clock) {
  // A caller's larger budget is cut to the slice limit, so a long removal takes several slices,
  // each with its own start time and entry count.
  SliceClock slice{clock, clock(), std::min(budget, k_cleanup_slice_limit)};
  SliceResult result{RemovalProgress{}, SliceOutcome::MoreWork};
  if (slice.expired()) {
    result.outcome = std::unexpected(timed_out("cleanup slice budget exhausted before progress"));
    return result;
  }
  auto outcome = walk_slice(sys, parent, name, expected, capability, slice, result.progress);
  // Timeouts deep inside the walk do not know whether the slice made progress, so that is decided
  // here. A timeout error that leaves this function therefore means that no removal was counted.
  if (!outcome && is_timed_out(outcome.error()) && result.progress.removed > 0) {
    result.outcome = SliceOutcome::MoreWork;
    return result;
  }
  result.outcome = std::move(outcome);
  return result;
}

TreeRemovalResult remove_tree_within_budget(platform::Sys& sys, int parent, const std::string& name,
                                            const std::optional<ManagedObjectIdentity>& expected,
                                            std::chrono::nanoseconds budget, DeletionCapability& capability,
                                            util::MonotonicClock clock) {
  const auto start = clock();
  TreeRemovalResult result;
  for (;;) {
    // Each slice is offered what is left of the total, not the whole budget again. Incomplete is
    // reported when the time is used up between slices.
    const auto elapsed = clock() - start;
    if (elapsed >= budget) {
      result.state = TreeRemovalState::Incomplete;
      return result;
    }
    SliceResult slice =
        remove_tree_slice(sys, parent, name, expected,
                          std::chrono::duration_cast<std::chrono::nanoseconds>(budget - elapsed), capability, clock);
    result.progress = add_progress_saturating(result.progress, slice.progress);
    // A slice that timed out before removing anything also ends here, so Failed can carry a
    // timeout as its error and does not imply a refusal.
    if (!slice.outcome) {
      result.state = TreeRemovalState::Failed;
      result.error = slice.outcome.error();
      return result;
    }
    if (*slice.outcome == SliceOutcome::Complete) {
      result.state = TreeRemovalState::Complete;
      return result;
    }
  }
}

JanitorRemovalOutcome janitor_removal_slice(platform::Sys& sys, const JanitorRemovalContext& context,
                                            const std::string& name, const ManagedObjectIdentity& identity,
                                            DeletionCapability& capability) {
  const auto elapsed = context.clock() - context.janitor_start;
  // The budget is counted from the start of the janitor's run and so shared by the roots it
  // handles. Once it is used up, zero is passed, the slice stops at once and the result is not
  // finished with 0 removed.
  const std::chrono::nanoseconds budget =
      elapsed >= k_janitor_removal_budget
          ? std::chrono::nanoseconds(0)
          : std::chrono::duration_cast<std::chrono::nanoseconds>(k_janitor_removal_budget - elapsed);
  SliceResult slice = remove_tree_slice(sys, context.managed_root, name, identity, budget, capability, context.clock);
  if (!slice.outcome) {
    if (is_timed_out(slice.outcome.error())) {
      return JanitorRemovalNotFinished{0};
    }
    return slice.outcome.error();
  }
  if (*slice.outcome == SliceOutcome::MoreWork) {
    return JanitorRemovalNotFinished{slice.progress.removed};
  }
  // Completion is confirmed at the name itself. If something stands there again, the root is
  // reported as not finished instead of gone.
  auto lookup = platform::stat_at(sys, context.managed_root, name);
  if (lookup) {
    return JanitorRemovalNotFinished{slice.progress.removed};
  }
  if (lookup.error().not_found()) {
    return JanitorRemovalFinished{};
  }
  return lookup.error();
}

// Takes over the child's descriptor, which is closed on return whether or not the removal
// succeeded, so a failed call cannot be repeated with the same handle.
std::expected<void, WorkspaceError> remove_managed_child(platform::Sys& sys, UniqueFd child, int parent,
                                                         const std::string& name, std::string_view path,
                                                         util::MonotonicClock clock) {
  if (!child.valid()) {
    return std::unexpected(
        workspace_io_error("remove managed child", path, "managed child directory is live before drop"));
  }
  if (parent < 0) {
    return std::unexpected(
        workspace_io_error("remove managed child", path, "managed child parent is live before drop"));
  }
  auto identity = platform::identity_fd(sys, child.get());
  if (!identity) {
    return std::unexpected(workspace_io_error("identify managed child", path, identity.error()));
  }
  // Wrapping the held descriptor as a capability in use makes obtain_root walk that very
  // directory, and makes remove_claimed_root check the name against it before the unlink.
  DeletionCapability capability;
  capability.used = true;
  capability.root = std::move(child);
  capability.root_present = true;
  TreeRemovalResult removal =
      remove_tree_within_budget(sys, parent, name, *identity, k_managed_child_budget, capability, clock);
  if (removal.state == TreeRemovalState::Failed) {
    return std::unexpected(workspace_io_error("remove managed child", path, *removal.error));
  }
  if (removal.state == TreeRemovalState::Incomplete) {
    return std::unexpected(workspace_io_error("remove managed child", path, "cleanup budget exhausted"));
  }
  auto lookup = platform::stat_at(sys, parent, name);
  if (lookup) {
    return std::unexpected(workspace_io_error("verify managed child removal", path, "path remains after cleanup"));
  }
  if (!lookup.error().not_found()) {
    return std::unexpected(workspace_io_error("verify managed child removal", path, lookup.error()));
  }
  return {};
}

}  // namespace zorbek::cli::workspace
