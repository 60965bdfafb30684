/*
 * Collects changed lines and lineless files by running a hunk diff and a numstat diff, either once
 * for the whole tree or once per inventory batch. All batches add to the same TrackedChanges,
 * which is returned only after the last command has succeeded.
 */
#include "cli/target/git/tracked.hpp"

#include "cli/target/git/diff_readers.hpp"
#include "cli/target/git/inventory.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::target::git {
namespace {

// One hunk diff and one numstat diff, read into `changes`.
GitResult<void> diff_pair(const GitContext& context, const std::string& root, const std::vector<std::string>& hunk_args,
                          const std::vector<std::string>& numstat_args, const GitPathFilter& filter,
                          TrackedChanges& changes) {
  // The hunk diff is read first, then the numstat diff; both may add to lineless, a set, so a path
  // reported by both is held once.
  ZORBEK_TRY_ASSIGN(std::string hunks, run_git(context, root, hunk_args));
  ZORBEK_TRY(parse_hunk_diff(hunks, changes.changed, changes.lineless, filter));
  ZORBEK_TRY_ASSIGN(std::string numstat, run_git(context, root, numstat_args));
  ZORBEK_TRY(parse_numstat(numstat, changes.lineless, filter));
  return {};
}

}  // namespace

GitResult<TrackedChanges> collect_tracked_changes(const GitContext& context, const std::string& root,
                                                  const std::vector<std::string>& hunk_args,
                                                  const std::vector<std::string>& numstat_args,
                                                  const GitPathFilter& filter, bool inventory_first) {
  TrackedChanges changes;
  if (inventory_first) {
    ZORBEK_TRY_ASSIGN(std::string listing, run_git(context, root, inventory_arguments(hunk_args)));
    ZORBEK_TRY_ASSIGN(Inventory inventory, parse_name_status_inventory(listing, filter));
    // An inventory with no batches is still usable: the loop runs no diff and the empty changes
    // are returned. Only an absent inventory falls through to the whole-tree diff.
    if (inventory) {
      for (const auto& batch : *inventory) {
        ZORBEK_TRY(diff_pair(context, root, batch_diff_arguments(hunk_args, batch),
                             batch_diff_arguments(numstat_args, batch), filter, changes));
      }
      return changes;
    }
  }
  ZORBEK_TRY(diff_pair(context, root, hunk_args, numstat_args, filter, changes));
  return changes;
}

}  // namespace zorbek::cli::target::git
