/*
 * Forwards each read to the JSON form that belongs to the type, so the accepted spellings and
 * error messages are defined there and not here.
 */
#include "cli/report/report_read.hpp"

#include <utility>

#include "core/config_json.hpp"
#include "core/disk_json.hpp"
#include "core/status_json.hpp"
#include "json/enumeration.hpp"
#include "json/record.hpp"

namespace zorbek::cli::report {

json::Result<core::MutationStatus> deserialize_mutation_status(json::TextReader& reader) {
  return core::mutation_status_kind.read(reader);
}

// The disk records' own forms live with them in the core.
json::Result<core::DiskStopCode> deserialize_disk_stop_code(json::TextReader& reader) {
  // The call is unqualified and the empty tag carries only a type: argument-dependent lookup can
  // then find json_kind in the namespace of that type.
  return json_kind(json::Tag<core::DiskStopCode>{}).read(reader);
}

json::Result<core::DiskCleanupStatus> deserialize_cleanup_status(json::TextReader& reader) {
  return json_kind(json::Tag<core::DiskCleanupStatus>{}).read(reader);
}

json::Result<core::DiskSecondary> deserialize_disk_secondary(json::TextReader& reader) {
  return json_kind(json::Tag<core::DiskSecondary>{}).read(reader);
}

json::Result<core::ProcessTermination> process_termination_from_value(const json::Value& value) {
  return json::read_value<core::ProcessTermination>(value);
}

}  // namespace zorbek::cli::report
