/*
 * Takes one run root through two blocking steps, marking it cleanup-ready and then releasing it,
 * and turns whatever happens into a single outcome record. Both steps run as cleanup jobs under
 * one absolute deadline, so time spent on the marker is lost to the release. A marker job that
 * gives no answer ends the cleanup before any release is tried. A marker that answers with an
 * error does not: its text is kept aside and attached to the final record.
 */
#include "cli/run/managed_root_cleanup.hpp"

#include <chrono>

#include "core/run_error.hpp"
#include "util/text.hpp"

namespace zorbek::cli::run {
namespace {

using core::k_cleanup_failed;
constexpr std::string_view k_ready_prefix = "cleanup-ready: ";
constexpr auto k_retry_pause = std::chrono::milliseconds(10);

// `text` cut to at most 4096 bytes, on a character boundary.
std::string cut_to_detail_limit(std::string text) {
  if (text.size() <= workspace::k_cleanup_detail_bytes) {
    return text;
  }
  std::size_t cut = workspace::k_cleanup_detail_bytes;
  // Steps back over UTF-8 continuation bytes (10xxxxxx) until the cut sits on the first byte of a
  // character. If a three-byte character starts at byte 4095, byte 4096 is a continuation, so the
  // cut moves to 4095 and the character is dropped whole.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U) {
    --cut;
  }
  text.resize(cut);
  return text;
}

// The record in words: its details, how many more it omitted, and the root
// it left on disk.
std::string summary_of(const core::RootCleanupOutcome& record) {
  std::vector<std::string> parts = record.details;
  if (record.omitted_detail_count > 0) {
    parts.push_back(std::to_string(record.omitted_detail_count) +
                    (record.omitted_detail_count == 1 ? " more detail omitted" : " more details omitted"));
  }
  if (record.remaining_root) {
    parts.push_back("left on disk: " + *record.remaining_root);
  }
  return util::join(parts, "; ");
}

// The release's record, with its reason when it did not end clean.
core::RootCleanupOutcome outcome_of_release(core::RootCleanupOutcome record) {
  switch (record.status) {
    case core::DiskCleanupStatus::clean: return record;
    case core::DiskCleanupStatus::failed:
    case core::DiskCleanupStatus::deferred: record.reason = summary_of(record); return record;
    case core::DiskCleanupStatus::retained: record.reason = "retained: " + summary_of(record); return record;
    // Not an end a release may report: it leaves the switch and is recorded below as failed.
    case core::DiskCleanupStatus::cleanup_after_delivery: break;
  }
  record.reason = "invalid execution cleanup status: " + summary_of(record);
  record.status = core::DiskCleanupStatus::failed;
  return record;
}

}  // namespace

core::RootCleanupOutcome cleanup_failure_outcome(const workspace::CleanupThreadFailure& failure, core::DiskRoot root,
                                                 std::optional<std::string> remaining) {
  const bool deferred = std::holds_alternative<workspace::CleanupThreadFailure::TimedOut>(failure.value) || !remaining;
  core::RootCleanupOutcome outcome =
      core::root_cleanup_outcome(root, deferred ? core::DiskCleanupStatus::deferred : core::DiskCleanupStatus::failed,
                                 workspace::cleanup_failure_message(failure));
  outcome.details.push_back(workspace::cleanup_failure_display(failure));
  outcome.remaining_root = std::move(remaining);
  return outcome;
}

core::RootCleanupOutcome attach_cleanup_ready_failure(core::RootCleanupOutcome outcome,
                                                      std::optional<std::string> text) {
  if (!text) {
    return outcome;
  }
  std::string detail = std::string(k_ready_prefix) + *text;
  if (outcome.status != core::DiskCleanupStatus::clean) {
    outcome.reason += "; ";
    outcome.reason += cut_to_detail_limit(detail);
  }
  // The limit holds for the failure's whole line, code included.
  const std::size_t code_length = k_cleanup_failed.size() + 2;  // the code and ": "
  // The code and ": " take 26 bytes of the limit, so at most 4070 bytes of the detail survive in
  // the failure's message.
  std::string line = cut_to_detail_limit(std::string(k_cleanup_failed) + ": " + detail);
  outcome.cleanup_ready_failures.push_back(
      {std::string(k_cleanup_failed), line.substr(code_length), core::RunFailureKind::Failed});
  // Comes last because it gives `detail` away, which the steps above still read.
  workspace::disk_cleanup_report_push_detail(outcome, std::move(detail));
  return outcome;
}

boost::asio::awaitable<core::RootCleanupOutcome> cleanup_managed_roots_within_budget(ManagedRootCleanup root,
                                                                                     std::shared_ptr<wait::Clock> clock,
                                                                                     wait::Instant deadline) {
  // A cleanup that gave no answer leaves the root on disk: its record names
  // it, under the name it was handed over by (a release cut short may have
  // renamed it for deletion already).
  const core::DiskRoot disk_root = workspace::disk_root_of(root.owner);
  const auto remaining = std::make_optional(root.root_text);

  std::optional<std::string> ready_failure;
  {
    // The job holds its own copy of the callable, not a reference to `root`, because its thread
    // may still run after this coroutine has returned.
    auto wait = run_cleanup_job<std::expected<void, workspace::WorkspaceError>>(
        [mark = root.mark_cleanup_ready] { return mark(); }, root.spawn, *clock, deadline);
    auto marked = co_await std::move(wait);
    // The outer result says whether the thread answered at all; the inner one, checked next, is
    // the marker's own success or error.
    if (!marked) {
      co_return attach_cleanup_ready_failure(cleanup_failure_outcome(marked.error(), disk_root, remaining),
                                             "cleanup-ready operation did not complete");
    }
    if (!*marked) {
      ready_failure = workspace::workspace_error_message(marked->error());
    }
  }

  std::optional<core::RootCleanupOutcome> outcome;
  while (!outcome) {
    const wait::Instant now = clock->now();
    // Checked before each attempt, so no thread is started once the marker, an earlier attempt or
    // a pause has used up the budget.
    if (deadline <= now) {
      outcome = workspace::disk_cleanup_report_start(root.root_text, disk_root, "managed-root cleanup budget expired");
      break;
    }
    // The remaining time is worked out anew for each attempt: with 500 ms left at first, a 30 ms
    // attempt and a 10 ms pause leave 460 ms for the next.
    RunRootCleanupJob job{root.release, root.namespace_cleanup, deadline - now, disk_root};
    auto wait = run_cleanup_job<core::RootCleanupOutcome>(
        [job = std::move(job)] { return run_root_cleanup_worker(job); }, root.spawn, *clock, deadline);
    auto released = co_await std::move(wait);
    if (!released) {
      outcome = cleanup_failure_outcome(released.error(), disk_root, remaining);
      break;
    }
    // Only a deferral caused by a busy coordinator is retried. Once the deadline has passed, even
    // that one falls through and its own record is kept as the outcome.
    if (released->status == core::DiskCleanupStatus::deferred && released->coordinator_busy &&
        clock->now() < deadline) {
      // The pause is not shortened to fit the deadline; if it runs past it, the check at the top
      // of the loop ends the cleanup.
      co_await wait::wait_until(*clock, wait::deadline_after(clock->now(), k_retry_pause));
      continue;
    }
    outcome = outcome_of_release(std::move(*released));
  }
  co_return attach_cleanup_ready_failure(std::move(*outcome), std::move(ready_failure));
}

}  // namespace zorbek::cli::run
