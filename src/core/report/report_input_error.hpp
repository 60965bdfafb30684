#pragma once
// The failure of reading or validating one run report (`progress` and
// `review` share it), and of writing the progress output. Every input
// variant carries the input path as it was given; `display()` is the text
// the user sees.

#include <cstdint>
#include <string>

#include "core/report_sequence.hpp"
#include "json/error.hpp"

namespace zorbek::core::report {

struct ReportInputError {
  enum class Kind : std::uint8_t {
    Io,                   // reading the file failed
    Json,                 // the text is not a readable report record
    UnsupportedSchema,    // a schema version other than the ones read here
    Invalid,              // a structure rule failed: `message` names it
    Record,               // a mutant record broke the report order rules
    OutputSerialization,  // writing the progress output: the JSON writer
    OutputWrite,          // writing the progress output: the stream
  };
  Kind kind = Kind::Invalid;
  std::string path;
  std::string io;                    // Io, OutputWrite: the system's reason, as its reader renders it
  json::ReadError json;              // Json
  std::uint32_t version = 0;         // UnsupportedSchema
  std::string message;               // Invalid; the writer's text for OutputSerialization
  core::ReportSequenceError record;  // Record

  static ReportInputError io_error(std::string path, std::string reason);
  static ReportInputError json_error(std::string path, json::ReadError error);
  static ReportInputError unsupported_schema(std::string path, std::uint32_t version);
  static ReportInputError record_error(std::string path, core::ReportSequenceError error);
  static ReportInputError output_serialization(std::string text);
  static ReportInputError output_write(std::string reason);

  // "could not read progress report {path}: {error}", "could not parse
  // progress report ...", "unsupported schema version {v} in progress report
  // {path}; expected 3 or 4 (schema 2 JSON is supported separately)",
  // "invalid structure in progress report {path}: {message}", ...
  [[nodiscard]] std::string display() const;
  bool operator==(const ReportInputError&) const = default;
};

// The report schema versions this build reads.
[[nodiscard]] inline bool supported_schema(std::uint32_t version) { return version == 3 || version == 4; }

// The Invalid variant for `path` with a fixed structure message.
[[nodiscard]] ReportInputError invalid_report_structure(std::string path, std::string message);

}  // namespace zorbek::core::report
