#pragma once
// The disk section of run_finished: its JSON form, the rules that complete it
// just before it is written, and the one rule by which disk stops fill its
// stop report. Every disk record writes every key (absent values as null);
// keys in declared order.

#include <string_view>

#include "core/disk.hpp"
#include "core/run_report.hpp"
#include "json/writer.hpp"

namespace zorbek::cli::report {

// Written completed (see `complete_disk_run_summary`) even when the caller did not.
void serialize_disk_run_summary(json::Writer& w, const core::DiskRunSummary& summary);
// "available_bytes_change" is end minus start in 128 bits, null unless both are known.
void serialize_disk_filesystem_summary(json::Writer& w, const core::DiskFilesystemSummary& fs);
void serialize_disk_enforcement(json::Writer& w, const core::DiskEnforcement& enforcement);
void serialize_disk_stop_report(json::Writer& w, const core::DiskStopReport& stop);
// {"Observation":{"reason":...,"value":...}} or {"Error":{"code":...,"message":...}}.
void serialize_disk_secondary(json::Writer& w, const core::DiskSecondary& secondary);
void serialize_disk_observation(json::Writer& w, const core::DiskObservation& observation);
void serialize_disk_cleanup_report(json::Writer& w, const core::DiskCleanupReport& cleanup);

// "clean", "failed", "deferred", "retained", "cleanup_after_delivery".
std::string_view disk_cleanup_status_name(core::DiskCleanupStatus status);

// The completion rules applied to the summary handed to run_finished: an
// empty enforcement list gets the portable guard, and a cleanup list without
// a "delivery" root gets its placeholder (the delivery root is cleaned only
// after the report went out, so the report cannot hold its real outcome).
void complete_disk_run_summary(core::DiskRunSummary& summary);

// Records one disk stop. The first becomes the report (its code, message,
// figures and own secondary reasons). A later one adds its reason to the
// report's secondary list, an `Observation` when it carries an observation,
// else an `Error` with its code and message ("disk monitor reported a
// secondary stop" when it has none), followed by its own secondary reasons;
// an entry equal to the report's own reason or already listed is dropped.
void record_disk_stop(std::optional<core::DiskStopReport>& report, const core::DiskStop& stop);

}  // namespace zorbek::cli::report
