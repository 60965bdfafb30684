#include "cli/target/git/tracked.hpp"

#include "cli/target/git/diff_readers.hpp"
#include "cli/target/git/inventory.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::target::git {
namespace {

// One hunk diff and one numstat diff, read into `changes`.
boost::asio::awaitable<GitResult<void>> diff_pair(const GitContext& context, const std::string& root,
                                                  std::vector<std::string> hunk_args,
                                                  std::vector<std::string> numstat_args, const GitPathFilter& filter,
                                                  TrackedChanges& changes) {
  auto hunks = co_await run_git(context, root, std::move(hunk_args));
  if (!hunks) {
    co_return std::unexpected(std::move(hunks).error());
  }
  ZORBEK_CO_TRY(parse_hunk_diff(*hunks, changes.changed, changes.lineless, filter));
  auto numstat = co_await run_git(context, root, std::move(numstat_args));
  if (!numstat) {
    co_return std::unexpected(std::move(numstat).error());
  }
  ZORBEK_CO_TRY(parse_numstat(*numstat, changes.lineless, filter));
  co_return GitResult<void>{};
}

}  // namespace

boost::asio::awaitable<GitResult<TrackedChanges>> collect_tracked_changes(const GitContext& context, std::string root,
                                                                          std::vector<std::string> hunk_args,
                                                                          std::vector<std::string> numstat_args,
                                                                          GitPathFilter filter, bool inventory_first) {
  TrackedChanges changes;
  if (inventory_first) {
    auto listing = co_await run_git(context, root, inventory_arguments(hunk_args));
    if (!listing) {
      co_return std::unexpected(std::move(listing).error());
    }
    ZORBEK_CO_TRY_ASSIGN(Inventory inventory, parse_name_status_inventory(*listing, filter));
    if (inventory) {
      for (const auto& batch : *inventory) {
        ZORBEK_CO_TRY(co_await diff_pair(context, root, batch_diff_arguments(hunk_args, batch),
                                         batch_diff_arguments(numstat_args, batch), filter, changes));
      }
      co_return changes;
    }
  }
  ZORBEK_CO_TRY(co_await diff_pair(context, root, std::move(hunk_args), std::move(numstat_args), filter, changes));
  co_return changes;
}

}  // namespace zorbek::cli::target::git
