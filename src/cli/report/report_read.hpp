#pragma once
// Readers of the enumerations and tagged values a written report carries, for
// the code that reads reports back. Names are exact (case-sensitive, after the
// JSON string's escapes are decoded). A plain enumeration is a bare name or an
// object whose single key is the name and whose value is null; a variant with
// fields is only the object form. Each reader returns a whole value or the
// read error with its exact message, never a partial value.

#include "core/disk.hpp"
#include "core/run_report.hpp"
#include "core/status.hpp"
#include "json/error.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"

namespace zorbek::cli::report {

// Start at the reader's current position (white space allowed) and leave it
// just after the value.
json::Result<core::MutationStatus> deserialize_mutation_status(json::TextReader& reader);
json::Result<core::DiskStopCode> deserialize_disk_stop_code(json::TextReader& reader);
json::Result<core::DiskCleanupStatus> deserialize_cleanup_status(json::TextReader& reader);
// {"Observation":{"reason":..,"value":{"owned_bytes":..,"available_bytes":..,
// "measured_in":{"secs":..,"nanos":..}}}} or {"Error":{"code":..,"message":..}};
// every key required, unknown keys skipped except inside "measured_in".
json::Result<core::DiskSecondary> deserialize_disk_secondary(json::TextReader& reader);

// From a parsed value: a bare name other than "Exit", or an object with
// exactly one member ("Exit" with an i32, any other name with null).
json::Result<core::ProcessTermination> process_termination_from_value(const json::Value& value);

}  // namespace zorbek::cli::report
