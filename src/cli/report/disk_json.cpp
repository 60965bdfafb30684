/*
 * Writes the disk part of the final report as JSON and folds disk stops into one stop report.
 * `record_disk_stop` keeps the first stop as the main reason and sends further reasons through
 * `add_secondary`, which drops repeats. At write time `serialize_disk_run_summary` fills in what
 * the summary must contain, then hands its parts to the smaller serializers. Those share the
 * caller's writer and each add one whole object, so the caller must already have written the key
 * or opened the array. Nothing is remembered between calls.
 */
#include "cli/report/disk_json.hpp"

#include <algorithm>
#include <array>

#include "json/number.hpp"

namespace zorbek::cli::report {
namespace {

using namespace zorbek::core;

// The key is written in both cases, so a reader can tell a known 0, written as 0, from an unknown
// value, written as null.
void optional_u64(json::Writer& w, std::string_view key, const std::optional<std::uint64_t>& v) {
  w.key(key);
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}

void optional_string(json::Writer& w, std::string_view key, const std::optional<std::string>& v) {
  w.key(key);
  if (v) {
    w.string(*v);
  } else {
    w.null();
  }
}

// Indexed by the enum's numeric value in `disk_cleanup_status_name`, so the order here must follow
// the declaration of `DiskCleanupStatus`. A new status needs its name at the matching place.
constexpr std::array<std::string_view, 5> k_cleanup_status_names = {"clean", "failed", "deferred", "retained",
                                                                    "cleanup_after_delivery"};

// Whether `entry` restates the report's own reason.
bool is_own_reason(const DiskStopReport& report, const DiskSecondary& entry) {
  // The measuring time is left out of the comparison: the same reason with 100 owned and 50
  // available bytes is a repeat even if it took longer to measure. A report without figures
  // matches no observation, because an empty optional never equals a number.
  if (const auto* obs = std::get_if<DiskSecondary::Observation>(&entry.finding)) {
    return obs->reason == report.code && report.owned_bytes == obs->value.owned_bytes &&
           report.available_bytes == obs->value.available_bytes;
  }
  const auto& error = std::get<DiskSecondary::Error>(entry.finding);
  // A report without a message matches no error. When a stop with neither message nor observation
  // is followed by another such stop, the second is therefore listed once with the fallback text,
  // and further equal ones are dropped as already listed.
  return error.code == disk_stop_dotted_code(report.code) && report.message == error.message;
}

// Entries keep the order in which they first arrived. The search is linear over the whole list for
// each new entry.
void add_secondary(DiskStopReport& report, DiskSecondary entry) {
  if (is_own_reason(report, entry) ||
      std::find(report.secondary.begin(), report.secondary.end(), entry) != report.secondary.end()) {
    return;
  }
  report.secondary.push_back(std::move(entry));
}

}  // namespace

std::string_view disk_cleanup_status_name(DiskCleanupStatus status) {
  return k_cleanup_status_names[static_cast<std::size_t>(status)];
}

void serialize_disk_run_summary(json::Writer& w, const DiskRunSummary& summary) {
  // A written summary always names its enforcement and the delivery root,
  // whether or not the caller completed it.
  std::optional<DiskRunSummary> completed;
  // The summary is copied only when something is missing, since the caller's object is const. This
  // test mirrors the conditions in `complete_disk_run_summary`; a rule added there must be added
  // here too, or summaries that lack only the new part would be written incomplete.
  if (summary.enforcement.empty() || std::none_of(summary.cleanup.begin(), summary.cleanup.end(),
                                                  [](const DiskCleanupReport& c) { return c.root_id == "delivery"; })) {
    completed = summary;
    complete_disk_run_summary(*completed);
  }
  const DiskRunSummary& s = completed ? *completed : summary;
  w.begin_object();
  w.key("configured_max_owned_bytes");
  w.u64(s.configured_max_owned_bytes);
  w.key("configured_min_free_bytes");
  w.u64(s.configured_min_free_bytes);
  w.key("peak_owned_bytes");
  w.u64(s.peak_owned_bytes);
  optional_u64(w, "minimum_available_bytes", s.minimum_available_bytes);
  w.key("filesystems");
  w.begin_array();
  for (const DiskFilesystemSummary& fs : s.filesystems) {
    serialize_disk_filesystem_summary(w, fs);
  }
  w.end_array();
  w.key("sample_count");
  w.u64(s.sample_count);
  w.key("maximum_measurement_ms");
  w.u64(s.maximum_measurement_ms);
  w.key("enforcement");
  w.begin_array();
  for (const DiskEnforcement& e : s.enforcement) {
    serialize_disk_enforcement(w, e);
  }
  w.end_array();
  w.key("stop");
  if (s.stop) {
    serialize_disk_stop_report(w, *s.stop);
  } else {
    w.null();
  }
  w.key("cleanup");
  w.begin_array();
  for (const DiskCleanupReport& c : s.cleanup) {
    serialize_disk_cleanup_report(w, c);
  }
  w.end_array();
  optional_u64(w, "removed_logical_bytes", s.removed_logical_bytes);
  w.key("stale_roots_reclaimed");
  w.u64(s.stale_roots_reclaimed);
  w.end_object();
}

void serialize_disk_filesystem_summary(json::Writer& w, const DiskFilesystemSummary& fs) {
  w.begin_object();
  w.key("key");
  w.string(fs.key);
  optional_u64(w, "start_available_bytes", fs.start_available_bytes);
  optional_u64(w, "minimum_available_bytes", fs.minimum_available_bytes);
  optional_u64(w, "end_available_bytes", fs.end_available_bytes);
  w.key("available_bytes_change");
  if (fs.start_available_bytes && fs.end_available_bytes) {
    // Both figures are unsigned 64-bit, so subtracting them directly would wrap when space shrank,
    // and a large difference would not fit a signed 64-bit value. Widened first, a start of 500
    // and an end of 200 give -300.
    w.i128(static_cast<json::Int128>(*fs.end_available_bytes) - static_cast<json::Int128>(*fs.start_available_bytes));
  } else {
    w.null();
  }
  w.end_object();
}

// The `kind` string tells a reader which keys follow: none for the portable guard, two for
// capacity only, and a backend with its probe object for the verified aggregate.
void serialize_disk_enforcement(json::Writer& w, const DiskEnforcement& e) {
  w.begin_object();
  w.key("kind");
  if (std::holds_alternative<DiskEnforcement::PortableGuard>(e.value)) {
    w.string("portable_guard");
  } else if (const auto* cap = std::get_if<DiskEnforcement::CapacityOnly>(&e.value)) {
    w.string("capacity_only");
    w.key("root_kind");
    w.string(cap->root_kind);
    w.key("filesystem_key");
    w.string(cap->filesystem_key);
  } else {
    // Reached for whatever the two tests above did not match. `std::get` throws if the variant
    // holds another type, so a new alternative needs its own branch before this one.
    const auto& agg = std::get<VerifiedAggregateEnforcement>(e.value);
    w.string("verified_aggregate");
    w.key("backend");
    w.string(agg.backend);
    w.key("probe");
    w.begin_object();
    w.key("capability");
    w.string(agg.probe.capability);
    w.key("verified");
    w.boolean(agg.probe.verified);
    w.key("observation");
    w.string(agg.probe.observation);
    w.end_object();
  }
  w.end_object();
}

void serialize_disk_stop_report(json::Writer& w, const DiskStopReport& stop) {
  w.begin_object();
  w.key("code");
  w.string(disk_stop_dotted_code(stop.code));
  optional_u64(w, "owned_bytes", stop.owned_bytes);
  optional_u64(w, "available_bytes", stop.available_bytes);
  optional_string(w, "message", stop.message);
  w.key("secondary");
  w.begin_array();
  for (const DiskSecondary& s : stop.secondary) {
    serialize_disk_secondary(w, s);
  }
  w.end_array();
  w.end_object();
}

void serialize_disk_secondary(json::Writer& w, const DiskSecondary& secondary) {
  w.begin_object();
  if (const auto* obs = std::get_if<DiskSecondary::Observation>(&secondary.finding)) {
    w.key("Observation");
    w.begin_object();
    w.key("reason");
    // The reason goes through `disk_stop_code_name` here, while the report's own code goes through
    // `disk_stop_dotted_code`. An `Error` entry writes its stored code string unchanged.
    w.string(disk_stop_code_name(obs->reason));
    w.key("value");
    serialize_disk_observation(w, obs->value);
    w.end_object();
  } else {
    const auto& error = std::get<DiskSecondary::Error>(secondary.finding);
    w.key("Error");
    w.begin_object();
    w.key("code");
    w.string(error.code);
    w.key("message");
    w.string(error.message);
    w.end_object();
  }
  w.end_object();
}

void serialize_disk_observation(json::Writer& w, const DiskObservation& o) {
  w.begin_object();
  w.key("owned_bytes");
  w.u64(o.owned_bytes);
  w.key("available_bytes");
  w.u64(o.available_bytes);
  w.key("measured_in");
  w.begin_object();
  w.key("secs");
  w.u64(o.measured_in.secs);
  w.key("nanos");
  w.u64(o.measured_in.nanos);
  w.end_object();
  w.end_object();
}

void serialize_disk_cleanup_report(json::Writer& w, const DiskCleanupReport& c) {
  w.begin_object();
  w.key("root_id");
  w.string(c.root_id);
  w.key("owner");
  w.string(c.owner);
  w.key("status");
  w.string(disk_cleanup_status_name(c.status));
  w.key("examined_entries");
  w.u64(c.examined_entries);
  w.key("removed_entries");
  w.u64(c.removed_entries);
  w.key("details");
  w.begin_array();
  for (const std::string& d : c.details) {
    w.string(d);
  }
  w.end_array();
  w.key("omitted_detail_count");
  w.u64(c.omitted_detail_count);
  optional_string(w, "remaining_root", c.remaining_root);
  w.end_object();
}

// Calling this twice is harmless: the second call finds both the enforcement and the delivery
// entry and adds nothing. Existing entries are neither changed nor reordered.
void complete_disk_run_summary(DiskRunSummary& summary) {
  if (summary.enforcement.empty()) {
    summary.enforcement.push_back(DiskEnforcement{DiskEnforcement::PortableGuard{}});
  }
  const bool has_delivery = std::any_of(summary.cleanup.begin(), summary.cleanup.end(),
                                        [](const DiskCleanupReport& c) { return c.root_id == "delivery"; });
  if (!has_delivery) {
    // Only the root, owner and status are set; the other fields keep their defaults. The entry
    // goes last, after the cleanup results already gathered.
    DiskCleanupReport placeholder;
    placeholder.root_id = "delivery";
    placeholder.owner = "zorbek";
    placeholder.status = DiskCleanupStatus::cleanup_after_delivery;
    summary.cleanup.push_back(std::move(placeholder));
  }
}

// Call this in the order in which the stops happened, because the first one fixes the code,
// message and figures for good. If a stop with 100 owned bytes is followed by one with 120, the
// report keeps 100 and the 120 appears only in the secondary list.
void record_disk_stop(std::optional<DiskStopReport>& report, const DiskStop& stop) {
  if (!report) {
    DiskStopReport first;
    first.code = stop.stop_code;
    first.message = stop.message;
    if (stop.observation) {
      first.owned_bytes = stop.observation->owned_bytes;
      first.available_bytes = stop.observation->available_bytes;
    }
    // The report must be in place before the loop, since `add_secondary` compares each entry with
    // the report's own reason. A first stop that lists its own reason again as a secondary thus
    // adds nothing.
    report = std::move(first);
    for (const DiskSecondary& s : stop.secondaries) {
      add_secondary(*report, s);
    }
    return;
  }
  if (stop.observation) {
    // An observation entry has no room for text, so the message of a later stop that carries an
    // observation is not kept.
    add_secondary(*report, DiskSecondary{DiskSecondary::Observation{stop.stop_code, *stop.observation}});
  } else {
    add_secondary(*report, DiskSecondary{DiskSecondary::Error{
                               stop.code, stop.message.value_or("disk monitor reported a secondary stop")}});
  }
  for (const DiskSecondary& s : stop.secondaries) {
    add_secondary(*report, s);
  }
}

}  // namespace zorbek::cli::report
