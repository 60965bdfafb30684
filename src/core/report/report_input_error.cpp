/*
 * Builds one error value for each way a progress report can fail to be read, checked or written,
 * and turns it into text. Each factory sets the kind and just the fields that kind uses; the rest
 * keep their defaults, which matters because equality compares every field. The display method
 * switches on the kind and reads the same fields back, so a factory and its case must change
 * together.
 */
#include "core/report/report_input_error.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/run_report.hpp"

namespace zorbek::core::report {

ReportInputError ReportInputError::io_error(std::string path, std::string reason) {
  ReportInputError e;
  e.kind = Kind::Io;
  e.path = std::move(path);
  e.io = std::move(reason);
  return e;
}

ReportInputError ReportInputError::json_error(std::string path, json::ReadError error) {
  ReportInputError e;
  e.kind = Kind::Json;
  e.path = std::move(path);
  e.json = std::move(error);
  return e;
}

ReportInputError ReportInputError::unsupported_schema(std::string path, std::uint32_t version) {
  ReportInputError e;
  e.kind = Kind::UnsupportedSchema;
  e.path = std::move(path);
  e.version = version;
  return e;
}

ReportInputError ReportInputError::record_error(std::string path, core::ReportSequenceError error) {
  ReportInputError e;
  e.kind = Kind::Record;
  e.path = std::move(path);
  e.record = std::move(error);
  return e;
}

ReportInputError ReportInputError::output_serialization(std::string text) {
  ReportInputError e;
  e.kind = Kind::OutputSerialization;
  e.message = std::move(text);
  return e;
}

// The reason goes into `io`, as for a failed read, and `path` stays empty; the kind alone tells
// the two apart.
ReportInputError ReportInputError::output_write(std::string reason) {
  ReportInputError e;
  e.kind = Kind::OutputWrite;
  e.io = std::move(reason);
  return e;
}

ReportInputError invalid_report_structure(std::string path, std::string message) {
  ReportInputError e;
  e.kind = ReportInputError::Kind::Invalid;
  e.path = std::move(path);
  e.message = std::move(message);
  return e;
}

std::string ReportInputError::display() const {
  switch (kind) {
    case Kind::Io: return fmt::format("could not read progress report {}: {}", path, io);
    case Kind::Json: return fmt::format("could not parse progress report {}: {}", path, json.render());
    case Kind::UnsupportedSchema:
      // The 3 is fixed text and the second number follows the constant, while `supported_schema`
      // compares with its own literals, so a new schema version touches both places.
      return fmt::format(
          "unsupported schema version {} in progress report {}; expected 3 or {} (schema 2 JSON is supported "
          "separately)",
          version, path, k_schema_version);
    case Kind::Invalid: return fmt::format("invalid structure in progress report {}: {}", path, message);
    case Kind::Record:
      return fmt::format("invalid structure in progress report {}: {}", path,
                         core::report_sequence_error_display(record));
    case Kind::OutputSerialization: return fmt::format("could not serialize progress output: {}", message);
    case Kind::OutputWrite: return fmt::format("could not write progress output: {}", io);
  }
  // Reached only when `kind` holds a value outside the enumerators, since every case above
  // returns.
  return message;
}

}  // namespace zorbek::core::report
