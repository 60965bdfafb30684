#pragma once
// The records of a run report as it is read back, each one table of the JSON
// record framework that reads it on every path (text, parsed value, buffered
// copy) with the framework's exact error texts.
//
// Where the written record and the read one are the same, the read one is the
// core's (`BaselineFinished`, `MutantStarted`, `MutantFinished`, `Diagnostic`,
// the candidate, disk, configuration and selection records), read by the
// core's tables that also write it. Two events are read into records of their
// own because reading accepts more than the run writes: `RunStartedRecord`
// (the configuration may be null) and `RunSummaryRecord` (a signed exit code,
// and no disk record for a schema-2 summary); the core's tables of those two
// events are templates over the record and read them too. `ReportEvent` is
// the read form of one report event.
//
// The reading side's own records follow: the run slot of a document
// (`ProgressRunEvent` tagging a `ProgressRunStarted`), the schema-2 summary
// (`LegacyV2RunSummary`) and the two whole documents (`RunReportDocument`,
// `LegacyV2ReportDocument`). They refuse unknown keys; every event record
// skips them.
//
// Reading checks shapes, kinds and ranges only: how the fields relate (a
// status against its termination, counts against mutants, sequences, run IDs)
// is judged by report validation.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "core/report_json.hpp"
#include "json/enumeration.hpp"
#include "json/record.hpp"
#include "json/shared_kind.hpp"
#include "json/value.hpp"

namespace zorbek::core::report {

// ---- The two events read into records of their own ------------------------

// A value held out of line with value semantics (copies are deep, equality
// compares the values): keeps the rare, large records out of `ReportEvent`,
// which is stored once per finished mutant.
template <class T>
class Box {
 public:
  explicit Box(T value) : value_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : value_(std::make_unique<T>(*other.value_)) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    value_ = std::make_unique<T>(*other.value_);
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  ~Box() = default;

  [[nodiscard]] const T& operator*() const { return *value_; }
  [[nodiscard]] const T* operator->() const { return value_.get(); }
  friend bool operator==(const Box& a, const Box& b) { return *a.value_ == *b.value_; }

 private:
  std::unique_ptr<T> value_;  // never null, except in a moved-from box
};

template <class K>
struct BoxKind {
  using value_type = Box<typename K::value_type>;
  K inner;
  template <class Src>
  json::Result<value_type> read(Src& src) const {
    ZORBEK_TRY_ASSIGN(auto v, inner.read(src));
    return value_type(std::move(v));
  }
  void write(json::Writer& w, const value_type& v) const { inner.write(w, *v); }
};
template <class T>
constexpr auto json_kind(json::Tag<Box<T>>) {
  return BoxKind<decltype(json::default_kind<T>())>{json::default_kind<T>()};
}

// run_started as an event text carries it: the configuration may be absent or
// null (none), the resume outcome too (none).
struct RunStartedRecord {
  std::optional<core::ResumeOutcome> resume;
  core::report::Header header;
  std::optional<Box<core::RunConfig>> normalized_config;
  core::report::ReportVersions versions;
  core::ResourceControl resource_control;
  std::optional<core::VerificationSelection> verification_selection;
  bool operator==(const RunStartedRecord&) const = default;
};

// run_finished: the run summary with its header. The exit code is read in
// the signed 32-bit range (validation judges its value). `disk` is required in
// schema 3 and 4; a schema-2 summary converted by `summary_of_legacy` has none.
struct RunSummaryRecord {
  core::report::Header header;
  core::MutationSummary counts;
  bool complete = false;
  std::int32_t exit_code = 0;
  std::optional<core::DiskRunSummary> disk;
  std::optional<core::VerificationSelection> verification_selection;
  bool operator==(const RunSummaryRecord&) const = default;
};

constexpr auto json_record(json::Tag<RunStartedRecord>) { return core::report::run_started_record<RunStartedRecord>(); }

constexpr auto json_record(json::Tag<RunSummaryRecord>) {
  using S = RunSummaryRecord;
  return core::report::run_finished_record<S>(&S::counts, &S::complete, &S::exit_code, &S::disk,
                                              &S::verification_selection);
}

// The tables of the events read into records of their own, and of the run
// slot's record below, are compiled once, in report_records.cpp.
constexpr json::SharedRecordKind<RunStartedRecord> json_kind(json::Tag<RunStartedRecord>) { return {}; }
constexpr json::SharedRecordKind<RunSummaryRecord> json_kind(json::Tag<RunSummaryRecord>) { return {}; }

// ---- One report event ---------------------------------------------------------

// The read form of one report event; alternatives in the order of
// `core::ReportEventKind`.
using ReportEvent = std::variant<RunStartedRecord, core::report::BaselineFinished, core::report::MutantStarted,
                                 core::report::MutantFinished, core::report::Diagnostic, RunSummaryRecord>;

[[nodiscard]] inline core::ReportEventKind report_event_kind(const ReportEvent& event) {
  return static_cast<core::ReportEventKind>(event.index());
}
[[nodiscard]] const core::report::Header& report_event_header(const ReportEvent& event);
// The view the report order rules read; borrows from `event`.
[[nodiscard]] core::ReportEventView report_event_view(const ReportEvent& event);

// The one-key record read ahead of an event to learn its kind; every other
// key is skipped.
struct Envelope {
  core::ReportEventKind kind = core::ReportEventKind::RunStarted;
};
constexpr auto json_record(json::Tag<Envelope>) {
  return json::record<Envelope>("Envelope", json::UnknownKeys::ignore, json::field("kind", &Envelope::kind));
}

// An event read by its kind. On the text path the event's text is taken
// whole, its `Envelope` read from it, and then the record of that kind from
// the same text, each by a fresh reader: errors are positioned within the
// event's own text. From a tree, the same two reads run on the value. An
// event text whose first member is its kind, and no other member can be, is
// first read once as that record: when that succeeds it is what the two
// reads give; when it fails, the two reads run for the error.
struct ReportEventKindReader {
  using value_type = ReportEvent;
  // From text, an event that leads with its kind (as every written one
  // does) is read in one pass, in place, with the same result and errors.
  template <class Src>
  json::Result<ReportEvent> read(Src& src) const;
  template <class Src>
  json::Result<void> read_into(Src& src, ReportEvent& target) const;
};
constexpr ReportEventKindReader json_kind(json::Tag<ReportEvent>) { return {}; }

// ---- The reading side's records ---------------------------------------------------

// run_started as `progress` and `review` read it: unknown keys refused, a
// null resume refused. The configuration is read by its own record, as every
// reader of a configuration reads it (a repeated key refused, an unknown
// member skipped at any depth); null gives none.
struct ProgressRunStarted {
  std::uint32_t schema_version = 0;
  std::uint64_t sequence = 0;
  std::string run_id;
  std::optional<Box<core::RunConfig>> normalized_config;
  core::report::ReportVersions versions;
  core::ResourceControl resource_control;
  std::optional<core::VerificationSelection> verification_selection;
  std::optional<core::ResumeOutcome> resume;
  bool operator==(const ProgressRunStarted&) const = default;
};
constexpr auto json_record(json::Tag<ProgressRunStarted>) {
  using P = ProgressRunStarted;
  return json::record<P>("ProgressRunStarted", json::UnknownKeys::reject,
                         json::field("schema_version", &P::schema_version), json::field("sequence", &P::sequence),
                         json::field("run_id", &P::run_id),
                         json::field("normalized_config", &P::normalized_config, json::required),
                         json::field("versions", &P::versions), json::field("resource_control", &P::resource_control),
                         json::field("verification_selection", &P::verification_selection, json::defaulted),
                         json::field("resume", &P::resume, json::present(core::ResumeOutcomeKind{}), json::defaulted));
}
constexpr json::SharedRecordKind<ProgressRunStarted> json_kind(json::Tag<ProgressRunStarted>) { return {}; }

// A run_started event taken whole before its "kind" is judged. From text,
// its members (or elements) are held as the buffered path holds them, except
// the configuration's value, which stays in the text: held as a tree, its
// unknown members would spend the document's nesting allowance and its
// repeated keys would go unseen by the time a cursor reads the tree.
// `configuration` stands before that value, which `event` holds as null. From
// a tree, the event is the tree's copy, configuration included.
struct HeldRunStarted {
  HeldRunStarted() = default;
  // An event held from a tree (implicit: a legacy event is often one).
  HeldRunStarted(json::Value whole) : event(std::move(whole)) {}  // NOLINT(google-explicit-constructor)

  json::Value event;
  std::optional<json::TextReader> configuration;
  // Same members, and the configuration (if any) at the same place.
  bool operator==(const HeldRunStarted& other) const;
};

struct HeldRunStartedKind {
  using value_type = HeldRunStarted;
  template <class Src>
  json::Result<HeldRunStarted> read(Src& src) const;
};
constexpr HeldRunStartedKind json_kind(json::Tag<HeldRunStarted>) { return {}; }

// Takes the run event at `src` whole (text only; see `HeldRunStarted`).
[[nodiscard]] json::Result<HeldRunStarted> hold_run_started(json::TextReader& src);

// Reads the configuration that `held` left in the text into `run`, whose
// other members were read from the held event; nothing to do when `held`
// came from a tree.
[[nodiscard]] json::Result<void> read_held_configuration(HeldRunStarted& held, ProgressRunStarted& run);

// The run slot of a schema 3/4 document: tagged by "kind", whose only value
// is "run_started"; the other members (or the array's further elements) are
// read as a `ProgressRunStarted` on the buffered path, the configuration from
// its text (see `HeldRunStarted`). The tag is judged before anything else.
struct ProgressRunEventKind {
  using value_type = ProgressRunStarted;
  template <class Src>
  json::Result<ProgressRunStarted> read(Src& src) const;
};

// The run_finished event of a schema-2 report: no disk record, unknown keys
// refused.
struct LegacyV2RunSummary {
  std::uint32_t schema_version = 0;
  std::uint64_t sequence = 0;
  std::string run_id;
  core::MutationSummary counts;
  bool complete = false;
  std::int32_t exit_code = 0;
  std::optional<core::VerificationSelection> verification_selection;
  bool operator==(const LegacyV2RunSummary&) const = default;
};
constexpr auto json_record(json::Tag<LegacyV2RunSummary>) {
  using L = LegacyV2RunSummary;
  return json::record<L>("LegacyV2RunSummary", json::UnknownKeys::reject,
                         json::field("schema_version", &L::schema_version), json::field("sequence", &L::sequence),
                         json::field("run_id", &L::run_id), json::field("counts", &L::counts),
                         json::field("complete", &L::complete), json::field("exit_code", &L::exit_code),
                         json::field("verification_selection", &L::verification_selection, json::defaulted));
}

// The schema-2 summary as the common summary record (no disk record).
[[nodiscard]] RunSummaryRecord summary_of_legacy(LegacyV2RunSummary&& legacy);

// A run report written as one JSON document, schema 3 or 4 (the reader takes
// any version; validation judges it). `baseline` absent or null is none.
struct RunReportDocument {
  std::uint32_t schema_version = 0;
  ProgressRunStarted run;
  std::optional<ReportEvent> baseline;
  std::vector<ReportEvent> mutants;
  ReportEvent summary;
  bool operator==(const RunReportDocument&) const = default;
};
constexpr auto json_record(json::Tag<RunReportDocument>) {
  using D = RunReportDocument;
  return json::record<D>("RunReportDocument", json::UnknownKeys::reject,
                         json::field("schema_version", &D::schema_version),
                         json::field("run", &D::run, ProgressRunEventKind{}), json::field("baseline", &D::baseline),
                         json::field("mutants", &D::mutants), json::field("summary", &D::summary));
}

// The legacy schema-2 document: its events stay parsed JSON values until
// their kinds have been checked; the run is held as the run slot holds it.
struct LegacyV2ReportDocument {
  std::uint32_t schema_version = 0;
  HeldRunStarted run;
  std::optional<json::Value> baseline;
  std::vector<json::Value> mutants;
  json::Value summary;
  bool operator==(const LegacyV2ReportDocument&) const = default;
};
constexpr auto json_record(json::Tag<LegacyV2ReportDocument>) {
  using D = LegacyV2ReportDocument;
  return json::record<D>("LegacyV2ReportDocument", json::UnknownKeys::reject,
                         json::field("schema_version", &D::schema_version), json::field("run", &D::run),
                         json::field("baseline", &D::baseline), json::field("mutants", &D::mutants),
                         json::field("summary", &D::summary));
}

}  // namespace zorbek::core::report

namespace zorbek::json {
extern template struct SharedRecordKind<core::report::RunStartedRecord>;
extern template struct SharedRecordKind<core::report::RunSummaryRecord>;
extern template struct SharedRecordKind<core::report::ProgressRunStarted>;
}  // namespace zorbek::json

#include "core/report/report_records_impl.hpp"
