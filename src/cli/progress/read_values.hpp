#pragma once
// Readers that turn an already parsed JSON value into one of a report's
// enumerations or into the normalized run configuration (what `review` reads
// out of a report's run_started event). They are the record tables of the
// core read on the parsed-value path: keys visited in byte order, a repeated
// key already folded into its last value, no positions in the errors.
// (`process_termination_from_value` lives with the report writers.)

#include "cli/progress/report_records.hpp"
#include "cli/report/report_read.hpp"

namespace zorbek::cli::progress {

inline json::Result<core::MutationStatus> mutation_status_from_value(const json::Value& v) {
  return json::read_value<core::MutationStatus>(v);
}
inline json::Result<core::ResourceMode> resource_mode_from_value(const json::Value& v) {
  return json::read_value<core::ResourceMode>(v);
}
inline json::Result<core::ProcessOutputState> process_output_state_from_value(const json::Value& v) {
  return json::read_value<core::ProcessOutputState>(v);
}
inline json::Result<core::MutationOperator> mutation_operator_from_value(const json::Value& v) {
  return json::read_value<core::MutationOperator>(v);
}
inline json::Result<core::MutationProfile> mutation_profile_from_value(const json::Value& v) {
  return json::read_value<core::MutationProfile>(v);
}
inline json::Result<core::OutputFormat> output_format_from_value(const json::Value& v) {
  return json::read_value<core::OutputFormat>(v);
}
inline json::Result<core::MutantTimeout> mutant_timeout_from_value(const json::Value& v) {
  return json::read_value<core::MutantTimeout>(v);
}
inline json::Result<core::CommandArg> command_arg_from_value(const json::Value& v) {
  return json::read_value<core::CommandArg>(v);
}

// The normalized configuration and the records inside it.
inline json::Result<core::RunConfig> run_config_from_value(const json::Value& v) {
  return json::read_value<core::RunConfig>(v);
}
inline json::Result<core::Selection> selection_from_value(const json::Value& v) {
  return json::read_value<core::Selection>(v);
}
inline json::Result<core::RunLimits> run_limits_from_value(const json::Value& v) {
  return json::read_value<core::RunLimits>(v);
}

}  // namespace zorbek::cli::progress
