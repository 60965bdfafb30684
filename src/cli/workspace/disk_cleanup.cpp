/*
 * Keeps cleanup notes within a fixed count and size, and turns cleanup thread failures into text.
 * Both push functions share one order: a full list drops the note, otherwise an overlong note is
 * cut and kept. Run records and janitor reports differ only in the counters they raise, and
 * absorbing a janitor report merges its two counters into the record's one.
 */
#include "cli/workspace/disk_cleanup.hpp"

#include <fmt/format.h>

#include "core/run_failure.hpp"
#include "util/overloaded.hpp"

namespace zorbek::cli::workspace {
namespace {

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Cuts a note over the byte limit on a character boundary; true when cut.
bool cut_detail(std::string& detail) {
  if (detail.size() <= k_cleanup_detail_bytes) {
    return false;
  }
  // The byte at the cut must start a character; a character is at most
  // four bytes, so at most three steps back.
  std::size_t cut = k_cleanup_detail_bytes;
  // Reading the byte at the cut is in range, as the text is longer than the limit. A three-byte
  // character starting at 4095 has a continuation byte at 4096, so the cut moves to 4095 and the
  // whole character goes. Text that is not UTF-8 stops the loop at 4093.
  while (cut > k_cleanup_detail_bytes - 3 && is_continuation_byte(detail[cut])) {
    --cut;
  }
  detail.resize(cut);
  return true;
}

}  // namespace

void disk_cleanup_report_push_detail(core::RootCleanupOutcome& report, std::string detail) {
  if (report.details.size() >= k_cleanup_detail_limit) {
    report.omitted_detail_count = saturating_add(report.omitted_detail_count, 1);
    return;
  }
  // A cut note raises the omitted count although its beginning is still appended, so that count
  // can be above zero while the list has room.
  if (cut_detail(detail)) {
    report.omitted_detail_count = saturating_add(report.omitted_detail_count, 1);
  }
  report.details.push_back(std::move(detail));
}

void janitor_report_push_detail(JanitorReport& report, std::string detail) {
  if (report.details.size() >= k_cleanup_detail_limit) {
    report.dropped_details = saturating_add(report.dropped_details, 1);
    return;
  }
  if (cut_detail(detail)) {
    report.truncated_details = saturating_add(report.truncated_details, 1);
  }
  report.details.push_back(std::move(detail));
}

core::RootCleanupOutcome disk_cleanup_report_start(std::string root_path, core::DiskRoot root,
                                                   std::string first_detail) {
  // The reason is read here before the same string is moved into the notes below; the order of the
  // two steps matters.
  core::RootCleanupOutcome report = core::root_cleanup_outcome(root, core::DiskCleanupStatus::deferred, first_detail);
  report.remaining_root = std::move(root_path);
  disk_cleanup_report_push_detail(report, std::move(first_detail));
  return report;
}

void disk_cleanup_report_absorb(const JanitorReport& janitor, core::RootCleanupOutcome& report) {
  if (janitor.preserved != 0) {
    disk_cleanup_report_push_detail(report,
                                    fmt::format("startup janitor preserved {} managed roots", janitor.preserved));
  }
  for (const auto& detail : janitor.details) {
    disk_cleanup_report_push_detail(report, detail);
  }
  // These come on top of what the pushes above counted. A note the janitor already cut fits the
  // size limit, so it is not cut, nor counted, a second time.
  report.omitted_detail_count = saturating_add(report.omitted_detail_count, janitor.dropped_details);
  report.omitted_detail_count = saturating_add(report.omitted_detail_count, janitor.truncated_details);
}

std::string cleanup_failure_message(const CleanupThreadFailure& failure) {
  return std::visit(
      util::Overloaded{
          [](const CleanupThreadFailure::StartFailed& f) { return "cleanup thread could not start: " + f.text; },
          [](const CleanupThreadFailure::TimedOut&) { return std::string("cleanup operation timed out"); },
          [](const CleanupThreadFailure::Stopped&) { return std::string("cleanup thread stopped without a result"); },
      },
      failure.value);
}

std::string cleanup_failure_display(const CleanupThreadFailure& failure) {
  const bool timed_out = std::holds_alternative<CleanupThreadFailure::TimedOut>(failure.value);
  return std::string(timed_out ? core::k_cleanup_deferred : core::k_cleanup_failed) + ": " +
         cleanup_failure_message(failure);
}

}  // namespace zorbek::cli::workspace
