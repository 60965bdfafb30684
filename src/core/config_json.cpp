/*
 * Supplies the writers that mirror the header's readers, the carry applied to durations, and the
 * entry points for whole configurations. The readers accept two spellings of a variant but the
 * writers emit the lowercase one, so reading and rewriting normalizes a document. unix_argv is a
 * separate later step, since arguments of either form read successfully.
 */
#include "core/config_json.hpp"

#include <limits>

#include <fmt/format.h>

#include "json/shared_kind_impl.hpp"

namespace zorbek::core {

std::expected<void, std::string> carry_duration_nanos(Duration& d) {
  // Seconds 5 with nanos 2'500'000'000 carry 2 and become 7 and 500'000'000. The limit is tested
  // by subtraction because secs + carry could itself wrap, and d is still unchanged when the test
  // fails.
  const std::uint64_t carry = d.nanos / 1'000'000'000U;
  if (d.secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(std::string("overflow deserializing Duration"));
  }
  d.secs += carry;
  d.nanos %= 1'000'000'000U;
  return {};
}

void MutantTimeoutKind::write(json::Writer& w, const MutantTimeout& v) const {
  if (v.kind == MutantTimeout::Kind::Fixed) {
    json::write_payload(w, "fixed", json::RecordKind<Duration>{}, v.fixed);
  } else {
    w.string("auto");
  }
}

void OperatorSetKind::write(json::Writer& w, const OperatorSet& set) const {
  w.begin_array();
  for (MutationOperator op : set) {
    w.string(operator_name(op));
  }
  w.end_array();
}

void CommandArgKind::write(json::Writer& w, const CommandArg& arg) const {
  w.begin_object();
  if (arg.kind == CommandArg::Kind::Unix) {
    w.key("unix");
    w.begin_array();
    for (char c : arg.bytes) {
      // Where char is signed, a direct conversion would turn byte 0xFF into a huge number instead
      // of 255, which the u8 reader could not take back.
      w.u64(static_cast<unsigned char>(c));
    }
  } else {
    w.key("windows");
    w.begin_array();
    for (std::uint16_t u : arg.units) {
      w.u64(u);
    }
  }
  w.end_array();
  w.end_object();
}

void run_config_to_json(json::Writer& w, const RunConfig& config) { json::write(w, config); }

json::Result<PlanConfig> deserialize_plan_config(std::string_view text) { return json::read_text<PlanConfig>(text); }
json::Result<RunConfig> deserialize_run_config(std::string_view text) { return json::read_text<RunConfig>(text); }

std::expected<std::vector<std::string>, ArgvError> unix_argv(const std::vector<CommandArg>& argv) {
  std::vector<std::string> out;
  out.reserve(argv.size());
  for (std::size_t i = 0; i < argv.size(); ++i) {
    // One Windows argument refuses the whole command; the strings gathered so far are dropped.
    if (argv[i].kind != CommandArg::Kind::Unix) {
      return std::unexpected(ArgvError{
          "process.argv.invalid",
          fmt::format("Windows command argument used on Linux (test_argv element {}); regenerate the plan on this "
                      "system",
                      i)});
    }
    out.push_back(argv[i].bytes);
  }
  return out;
}

}  // namespace zorbek::core

namespace zorbek::json {
template struct SharedRecordKind<core::PlanConfig>;
template struct SharedRecordKind<core::RunConfig>;
}  // namespace zorbek::json
