/*
 * Gives the JSON tests a set of small value types and the mapping that reads and writes them. A
 * type is tied to its mapping by a constexpr overload whose unnamed Tag parameter serves to select
 * the type. The order of fields in a mapping fixes both the order of written keys and the
 * positions of the array form. The types nest: Config holds a LineRange and a MutantTimeout that
 * may hold a Duration, so a change to a small type reaches the tests of the larger ones.
 */
#pragma once
// Small records shaped like the real ones, used by the JSON tests: each shows
// one feature of the record framework (ignoring and rejecting records,
// nullable and defaulted fields, a check, unit and payload enumerations).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"

namespace zorbek::json::testing {

struct LineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const LineRange&, const LineRange&) = default;
};
constexpr auto json_record(Tag<LineRange>) {
  return record<LineRange>("LineRange", UnknownKeys::ignore, field("start", &LineRange::start),
                           field("end", &LineRange::end));
}

struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  friend bool operator==(const Duration&, const Duration&) = default;
};
// Moves whole seconds out of `nanos`, in place: `{1, 1500000000}` has a carry of 1 and becomes
// `{2, 500000000}`. On overflow it returns the message and leaves `d` as it was.
inline std::expected<void, std::string> carry_nanos(Duration& d) {
  std::uint64_t carry = d.nanos / 1'000'000'000U;
  // Compared before adding because unsigned addition would wrap silently. UINT64_MAX seconds still
  // pass when `nanos` is below one second, as the carry is then 0.
  if (d.secs > UINT64_MAX - carry) {
    return std::unexpected(std::string("overflow deserializing Duration"));
  }
  d.secs += carry;
  d.nanos %= 1'000'000'000U;
  return {};
}
constexpr auto json_record(Tag<Duration>) {
  // The check receives a mutable Duration once its fields are filled, so one hook both normalises
  // the value and can refuse it.
  return record<Duration>("Duration", UnknownKeys::reject, field("secs", &Duration::secs),
                          field("nanos", &Duration::nanos))
      .without_length_in_description()
      .checked(&carry_nanos);
}

// Declaration order matters: the sorted set test expects json before human.
enum class OutputFormat { json, jsonl, human };
constexpr auto json_kind(Tag<OutputFormat>) {
  return enumeration<OutputFormat>(
      {{"json", OutputFormat::json}, {"jsonl", OutputFormat::jsonl}, {"human", OutputFormat::human}});
}

struct OutputConfig {
  OutputFormat format = OutputFormat::json;
  std::optional<std::string> metrics;
  friend bool operator==(const OutputConfig&, const OutputConfig&) = default;
};
constexpr auto json_record(Tag<OutputConfig>) {
  return record<OutputConfig>("OutputConfig", UnknownKeys::ignore, field("format", &OutputConfig::format),
                              field("metrics", &OutputConfig::metrics, path, defaulted));
}

// "auto", or {"fixed": Duration}; "Auto" and "Fixed" are accepted too.
struct MutantTimeout {
  std::optional<Duration> fixed;
  friend bool operator==(const MutantTimeout&, const MutantTimeout&) = default;
};
struct MutantTimeoutKind {
  using value_type = MutantTimeout;
  // The index decides the meaning: positions 0 and 1 are the automatic form, 2 and 3 the fixed
  // one. A new spelling has to keep this split, or the `< 2` in read() must change with it.
  static constexpr std::string_view names[] = {"Auto", "auto", "Fixed", "fixed"};
  template <class Src>
  Result<MutantTimeout> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(auto found, read_variant_name(src, names));
    if (found.first < 2) {
      // Run even though no value comes out of it, because the object spelling `{"auto":null}`
      // still has a payload to consume.
      ZORBEK_TRY(read_unit(src, found.second));
      return MutantTimeout{};
    }
    ZORBEK_TRY_ASSIGN(Duration d, read_payload(src, found.second, RecordKind<Duration>{}));
    return MutantTimeout{d};
  }
  void write(Writer& w, const MutantTimeout& v) const {
    if (v.fixed) {
      write_payload(w, "fixed", RecordKind<Duration>{}, *v.fixed);
    } else {
      // Writes the lower-case spelling, so `"Auto"` comes back out as `"auto"`.
      w.string("auto");
    }
  }
};
constexpr MutantTimeoutKind json_kind(Tag<MutantTimeout>) { return {}; }

// Rejects unknown keys; nullable numbers, one of them 128-bit.
struct Wire {
  std::string key;
  std::optional<std::uint64_t> start_available_bytes;
  std::optional<std::uint64_t> minimum_available_bytes;
  std::optional<std::uint64_t> end_available_bytes;
  // A difference of two u64 values can reach -18446744073709551615, beyond what a signed 64-bit
  // integer holds.
  std::optional<Int128> available_bytes_change;
  friend bool operator==(const Wire&, const Wire&) = default;
};
constexpr auto json_record(Tag<Wire>) {
  return record<Wire>("Wire", UnknownKeys::reject, field("key", &Wire::key),
                      field("start_available_bytes", &Wire::start_available_bytes),
                      field("minimum_available_bytes", &Wire::minimum_available_bytes),
                      field("end_available_bytes", &Wire::end_available_bytes),
                      field("available_bytes_change", &Wire::available_bytes_change));
}

// Defaulted fields between required ones, and a nested record.
struct Config {
  std::string root;
  LineRange selection;
  std::vector<std::string> import_roots;
  std::vector<std::string> includes;
  std::optional<std::string> env_hash;
  // Starts at 1 because the field is read with `nonzero_usize`; a Config with untouched jobs must
  // survive a round trip.
  std::uint64_t jobs = 1;
  MutantTimeout timeout;
  bool resume = false;
  friend bool operator==(const Config&, const Config&) = default;
};
constexpr auto json_record(Tag<Config>) {
  return record<Config>(
      "Config", UnknownKeys::ignore, field("root", &Config::root, path), field("selection", &Config::selection),
      field("import_roots", &Config::import_roots, list(path), defaulted), field("includes", &Config::includes),
      field("env_hash", &Config::env_hash, defaulted, omit_when_empty), field("jobs", &Config::jobs, nonzero_usize),
      field("timeout", &Config::timeout), field("resume", &Config::resume));
}

}  // namespace zorbek::json::testing

namespace zorbek::json::testing {

// A record whose inner record's keys stand at its own level.
struct Candidate {
  std::string id;
  LineRange span;
  std::optional<std::string> symbol;
  friend bool operator==(const Candidate&, const Candidate&) = default;
};
constexpr auto json_record(Tag<Candidate>) {
  return record<Candidate>("Candidate", UnknownKeys::ignore, field("id", &Candidate::id),
                           field("span", &Candidate::span), field("symbol", &Candidate::symbol));
}
struct Ranked {
  Candidate candidate;
  std::uint64_t rank = 0;
  std::uint32_t score = 0;
  friend bool operator==(const Ranked&, const Ranked&) = default;
};
constexpr auto json_record(Tag<Ranked>) {
  // `flatten` drops the `candidate` key and puts id, span and symbol beside rank and score, so a
  // name used in both records would collide. Ranked's `reject` governs the merged object although
  // Candidate itself ignores unknown keys. The array form is refused.
  return record<Ranked>("Ranked", UnknownKeys::reject, field("candidate", &Ranked::candidate, flatten),
                        field("rank", &Ranked::rank), field("score", &Ranked::score))
      .accept_object_only();
}

}  // namespace zorbek::json::testing
