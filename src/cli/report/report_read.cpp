#include "cli/report/report_read.hpp"

#include <utility>

#include "core/config_json.hpp"
#include "core/status_json.hpp"
#include "json/enumeration.hpp"
#include "json/record.hpp"

namespace zorbek::cli::report {

namespace {

inline constexpr auto k_mutation_status = json::enumeration<core::MutationStatus>({
    {"killed", core::MutationStatus::Killed},
    {"survived", core::MutationStatus::Survived},
    {"timeout", core::MutationStatus::Timeout},
    {"out_of_memory", core::MutationStatus::OutOfMemory},
    {"process_limit", core::MutationStatus::ProcessLimit},
    {"error", core::MutationStatus::Error},
    {"not_run", core::MutationStatus::NotRun},
});

inline constexpr auto k_disk_stop_code = json::enumeration<core::DiskStopCode>({
    {"workspace_size_exceeded", core::DiskStopCode::workspace_size_exceeded},
    {"filesystem_reserve_reached", core::DiskStopCode::filesystem_reserve_reached},
    {"measurement_failed", core::DiskStopCode::measurement_failed},
    {"process_failed", core::DiskStopCode::process_failed},
});

inline constexpr auto k_cleanup_status = json::enumeration<core::DiskCleanupStatus>({
    {"clean", core::DiskCleanupStatus::clean},
    {"failed", core::DiskCleanupStatus::failed},
    {"deferred", core::DiskCleanupStatus::deferred},
    {"retained", core::DiskCleanupStatus::retained},
    {"cleanup_after_delivery", core::DiskCleanupStatus::cleanup_after_delivery},
});

using Observation = core::DiskObservation;
inline constexpr auto k_observation_record = json::record<Observation>(
    "DiskObservation", json::UnknownKeys::ignore, json::field("owned_bytes", &Observation::owned_bytes),
    json::field("available_bytes", &Observation::available_bytes),
    json::field("measured_in", &Observation::measured_in));

// The disk records have no hooks of their own in the core: these kinds carry
// the tables above into the fields that hold them.
struct ObservationKind {
  using value_type = core::DiskObservation;
  template <class Src>
  json::Result<value_type> read(Src& src) const {
    return json::read_record(src, k_observation_record);
  }
  void write(json::Writer& w, const value_type& v) const { json::write_record(w, k_observation_record, v); }
};

struct StopCodeKind {
  using value_type = core::DiskStopCode;
  template <class Src>
  json::Result<value_type> read(Src& src) const {
    return k_disk_stop_code.read(src);
  }
  void write(json::Writer& w, value_type v) const { k_disk_stop_code.write(w, v); }
};

using SecondaryObservation = core::DiskSecondary::Observation;
using SecondaryError = core::DiskSecondary::Error;
inline constexpr auto k_secondary_observation_record =
    json::record<SecondaryObservation>("Observation", json::UnknownKeys::ignore,
                                       json::field("reason", &SecondaryObservation::reason, StopCodeKind{}),
                                       json::field("value", &SecondaryObservation::value, ObservationKind{}))
        .as_variant_payload();
inline constexpr auto k_secondary_error_record =
    json::record<SecondaryError>("Error", json::UnknownKeys::ignore, json::field("code", &SecondaryError::code),
                                 json::field("message", &SecondaryError::message))
        .as_variant_payload();

constexpr std::string_view k_secondary_names[] = {"Observation", "Error"};

}  // namespace

json::Result<core::MutationStatus> deserialize_mutation_status(json::TextReader& reader) {
  return k_mutation_status.read(reader);
}

json::Result<core::DiskStopCode> deserialize_disk_stop_code(json::TextReader& reader) {
  return k_disk_stop_code.read(reader);
}

json::Result<core::DiskCleanupStatus> deserialize_cleanup_status(json::TextReader& reader) {
  return k_cleanup_status.read(reader);
}

json::Result<core::DiskSecondary> deserialize_disk_secondary(json::TextReader& reader) {
  ZORBEK_TRY_ASSIGN(auto found, json::read_variant_name(reader, k_secondary_names));
  if (!found.second.in_map) {
    // Both variants carry fields: a bare name cannot stand for one.
    return std::unexpected(
        reader.error(json::invalid_type(json::Unexpected::phrase("unit variant"), "struct variant")));
  }
  if (found.first == 0) {
    ZORBEK_TRY_ASSIGN(SecondaryObservation observation, json::read_record(reader, k_secondary_observation_record));
    ZORBEK_TRY(reader.variant_end(found.second));
    return core::DiskSecondary{std::move(observation)};
  }
  ZORBEK_TRY_ASSIGN(SecondaryError error, json::read_record(reader, k_secondary_error_record));
  ZORBEK_TRY(reader.variant_end(found.second));
  return core::DiskSecondary{std::move(error)};
}

json::Result<core::ProcessTermination> process_termination_from_value(const json::Value& value) {
  return json::read_value<core::ProcessTermination>(value);
}

}  // namespace zorbek::cli::report
