#pragma once
// The JSON form of the run report events and of the small records they carry:
// one table per record, which both writes the record and reads it back.
// Written compact, "kind" first, then the fields in table order. Which absent
// values are left out (resume, verification_selection, output_state,
// diagnostics) and which are written as null (termination and output of
// mutant_finished, score) is fixed per field by its table. Reading skips
// unknown keys (the "kind" member among them), accepts the array form and
// settles missing keys in table order.
//
// The reading side reads run_started and run_finished into records of its
// own, which accept more than a run writes; their tables are the same two
// templates over the record type (`run_started_record`,
// `run_finished_record`), so each key and its options are stated once.

#include <array>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "core/candidate_json.hpp"
#include "core/config_json.hpp"
#include "core/disk_json.hpp"
#include "core/report_sequence.hpp"
#include "core/run_report.hpp"
#include "core/status_json.hpp"
#include "core/verification_json.hpp"
#include "json/enumeration.hpp"
#include "json/record.hpp"
#include "json/shared_kind.hpp"
#include "json/value.hpp"

namespace zorbek::core {

constexpr auto json_record(json::Tag<MutationSummary>) {
  using S = MutationSummary;
  return json::record<S>("MutationSummary", json::UnknownKeys::ignore, json::field("killed", &S::killed),
                         json::field("survived", &S::survived), json::field("timeout", &S::timeout),
                         json::field("out_of_memory", &S::out_of_memory),
                         json::field("process_limit", &S::process_limit), json::field("error", &S::error),
                         json::field("not_run", &S::not_run), json::field("inconclusive", &S::inconclusive),
                         json::field("score", &S::score));
}

inline constexpr auto fresh_reason_kind = json::enumeration<FreshReason>({
    {"no_prior_run", FreshReason::no_prior_run},
    {"matching_run_complete", FreshReason::matching_run_complete},
    {"budget_decreased", FreshReason::budget_decreased},
    {"fingerprint_mismatch", FreshReason::fingerprint_mismatch},
    {"no_incomplete_run", FreshReason::no_incomplete_run},
    {"candidate_changed", FreshReason::candidate_changed},
    {"no_compatible_run", FreshReason::no_compatible_run},
});
constexpr auto json_kind(json::Tag<FreshReason>) { return fresh_reason_kind; }

// The six kinds by the names a line's "kind" carries.
inline constexpr auto report_event_kind_kind = json::enumeration<ReportEventKind>({
    {"run_started", ReportEventKind::RunStarted},
    {"baseline_finished", ReportEventKind::BaselineFinished},
    {"mutant_started", ReportEventKind::MutantStarted},
    {"mutant_finished", ReportEventKind::MutantFinished},
    {"diagnostic", ReportEventKind::Diagnostic},
    {"run_finished", ReportEventKind::RunFinished},
});
constexpr auto json_kind(json::Tag<ReportEventKind>) { return report_event_kind_kind; }

// "no_prior_run", ... as written.
[[nodiscard]] constexpr std::string_view fresh_reason_name(FreshReason reason) {
  return fresh_reason_kind.name_of(reason);
}
// "run_started", ... as written.
[[nodiscard]] constexpr std::string_view report_event_kind_name(ReportEventKind kind) {
  return report_event_kind_kind.name_of(kind);
}

// A resume outcome, tagged by "status": written {"status":"resumed"} or
// {"status":"fresh","reason":...}. Read with the keys in any order, or in
// the array forms ["resumed"] and ["fresh", reason]. The tag is read where it
// stands; the other members are held and read, on the buffered path, as the
// variant's payload once the value has ended. On the buffered path the tag
// may also be the variant's index.
struct ResumeOutcomeKind {
  using value_type = ResumeOutcome;
  static constexpr std::array<std::string_view, 2> status_names = {"resumed", "fresh"};
  template <class Src>
  json::Result<ResumeOutcome> read(Src& src) const;
  void write(json::Writer& w, const ResumeOutcome& v) const;
};
constexpr ResumeOutcomeKind json_kind(json::Tag<ResumeOutcome>) { return {}; }

}  // namespace zorbek::core

namespace zorbek::core::report {

constexpr auto json_record(json::Tag<ReportVersions>) {
  using V = ReportVersions;
  return json::record<V>("ReportVersions", json::UnknownKeys::ignore, json::field("os", &V::os),
                         json::field("zorbek", &V::zorbek));
}

// The fields every event carries after its kind, named through its `header`
// member.
template <class E>
constexpr auto header_fields() {
  return std::tuple(json::field("schema_version", json::via(&E::header, &Header::schema_version)),
                    json::field("sequence", json::via(&E::header, &Header::sequence)),
                    json::field("run_id", json::via(&E::header, &Header::run_id)));
}

// run_started over any record with its members: the resume outcome, when
// there is one, stands ahead of the header.
template <class R>
constexpr auto run_started_record() {
  return std::apply(
      [](auto... header) {
        return json::record<R>(
            "RunStarted", json::UnknownKeys::ignore,
            json::field("resume", &R::resume, json::defaulted, json::omit_when_empty), header...,
            json::field("normalized_config", &R::normalized_config), json::field("versions", &R::versions),
            json::field("resource_control", &R::resource_control),
            json::field("verification_selection", &R::verification_selection, json::defaulted, json::omit_when_empty));
      },
      header_fields<R>());
}

constexpr auto json_record(json::Tag<RunStarted>) { return run_started_record<RunStarted>(); }

constexpr auto json_record(json::Tag<BaselineFinished>) {
  using B = BaselineFinished;
  return std::apply(
      [](auto... header) {
        // A baseline always has a spool; the record can still lack one (null).
        return json::record<B>(
            "BaselineFinished", json::UnknownKeys::ignore, header..., json::field("termination", &B::termination),
            json::field("elapsed_ms", &B::elapsed_ms), json::field("resource_mode", &B::resource_mode),
            json::field("output", &B::output, json::present(json::RecordKind<OutputSpoolRef>{}), json::required));
      },
      header_fields<B>());
}

constexpr auto json_record(json::Tag<MutantStarted>) {
  using M = MutantStarted;
  return std::apply(
      [](auto... header) {
        return json::record<M>("MutantStarted", json::UnknownKeys::ignore, header...,
                               json::field("mutant_id", &M::mutant_id),
                               json::field("mutant_sequence", &M::mutant_sequence));
      },
      header_fields<M>());
}

constexpr auto json_record(json::Tag<MutantFinished>) {
  using M = MutantFinished;
  return std::apply(
      [](auto... header) {
        return json::record<M>("MutantFinished", json::UnknownKeys::ignore, header...,
                               json::field("candidate", &M::candidate), json::field("status", &M::status),
                               json::field("termination", &M::termination),
                               json::field("output_state", &M::output_state, json::defaulted, json::omit_when_default),
                               json::field("elapsed_ms", &M::elapsed_ms),
                               json::field("resource_mode", &M::resource_mode), json::field("output", &M::output),
                               json::field("diagnostics", &M::diagnostics, json::defaulted, json::omit_when_empty));
      },
      header_fields<M>());
}

constexpr auto json_record(json::Tag<Diagnostic>) {
  using D = Diagnostic;
  return std::apply(
      [](auto... header) {
        return json::record<D>("Diagnostic", json::UnknownKeys::ignore, header..., json::field("level", &D::level),
                               json::field("code", &D::code), json::field("message", &D::message));
      },
      header_fields<D>());
}

// run_finished over any record `R`, its summary fields reached by the given
// member pointers (or `json::via` paths). A summary that may lack its disk
// record (a std::optional member) still requires the key and refuses null.
template <class R, class Counts, class Complete, class ExitCode, class Disk, class Selection>
constexpr auto run_finished_record(Counts counts, Complete complete, ExitCode exit_code, Disk disk,
                                   Selection selection) {
  using DiskMember = std::remove_cvref_t<decltype(json::detail::member_ref(std::declval<const R&>(), disk))>;
  auto disk_field = [disk] {
    if constexpr (json::detail::IsOptional<DiskMember>::value) {
      return json::field("disk", disk, json::present(DiskRunSummaryKind{}), json::required);
    } else {
      return json::field("disk", disk);
    }
  };
  return std::apply(
      [&](auto... header) {
        return json::record<R>(
            "RunSummary", json::UnknownKeys::ignore, header..., json::field("counts", counts),
            json::field("complete", complete), json::field("exit_code", exit_code), disk_field(),
            json::field("verification_selection", selection, json::defaulted, json::omit_when_empty));
      },
      header_fields<R>());
}

constexpr auto json_record(json::Tag<RunFinished>) {
  using F = RunFinished;
  using S = RunSummary;
  return run_finished_record<F>(json::via(&F::summary, &S::counts), json::via(&F::summary, &S::complete),
                                json::via(&F::summary, &S::exit_code), json::via(&F::summary, &S::disk),
                                json::via(&F::summary, &S::verification_selection));
}

// The events' tables are compiled once, in report_json.cpp, for every writer
// and reader of a report.
constexpr json::SharedRecordKind<RunStarted> json_kind(json::Tag<RunStarted>) { return {}; }
constexpr json::SharedRecordKind<BaselineFinished> json_kind(json::Tag<BaselineFinished>) { return {}; }
constexpr json::SharedRecordKind<MutantStarted> json_kind(json::Tag<MutantStarted>) { return {}; }
constexpr json::SharedRecordKind<MutantFinished> json_kind(json::Tag<MutantFinished>) { return {}; }
constexpr json::SharedRecordKind<Diagnostic> json_kind(json::Tag<Diagnostic>) { return {}; }
constexpr json::SharedRecordKind<RunFinished> json_kind(json::Tag<RunFinished>) { return {}; }

}  // namespace zorbek::core::report

namespace zorbek::json {
extern template struct SharedRecordKind<core::report::RunStarted>;
extern template struct SharedRecordKind<core::report::BaselineFinished>;
extern template struct SharedRecordKind<core::report::MutantStarted>;
extern template struct SharedRecordKind<core::report::MutantFinished>;
extern template struct SharedRecordKind<core::report::Diagnostic>;
extern template struct SharedRecordKind<core::report::RunFinished>;
}  // namespace zorbek::json

namespace zorbek::core {

// The "kind" value of an event: "run_started", ..., "run_finished".
[[nodiscard]] std::string_view output_event_kind_name(const OutputEvent& event);

// The whole event as one compact object, "kind" first. Every JSON output of a
// run (JSON Lines, the JSON document, diagnostic lines on standard error)
// writes these bytes; the only failure is the writer's sink, latched by the
// writer.
void write_output_event(json::Writer& w, const OutputEvent& event);

namespace detail {

// The payload of a fresh start, read from the held members.
struct FreshPayload {
  FreshReason reason = FreshReason::no_prior_run;
};
constexpr auto json_record(json::Tag<FreshPayload>) {
  return json::record<FreshPayload>("ResumeOutcome::Fresh", json::UnknownKeys::ignore,
                                    json::field("reason", &FreshPayload::reason))
      .as_variant_payload();
}

// The "status" tag: "resumed" or "fresh"; on the buffered path also the
// variant's index.
template <class Src>
json::Result<ResumeOutcome::Kind> read_resume_tag(Src& src) {
  using K = ResumeOutcome::Kind;
  constexpr auto& names = ResumeOutcomeKind::status_names;
  ZORBEK_TRY_ASSIGN(json::Kind kind, src.peek());
  if (kind == json::Kind::string) {
    ZORBEK_TRY_ASSIGN(json::Scalar s, src.scalar());
    if (s.string == names[0]) {
      return K::Resumed;
    }
    if (s.string == names[1]) {
      return K::Fresh;
    }
    return std::unexpected(src.error(json::unknown_variant(s.string, names)));
  }
  if constexpr (!std::is_same_v<Src, json::TextReader>) {
    if (src.path() == json::Path::buffered && kind == json::Kind::number) {
      ZORBEK_TRY_ASSIGN(json::Scalar s, src.scalar());
      if (s.number.kind != json::Number::Kind::unsigned_int) {
        return std::unexpected(src.error(json::invalid_type(s.number.unexpected(), "variant identifier")));
      }
      if (s.number.unsigned_int > 1) {
        return std::unexpected(src.error(json::invalid_value(s.number.unexpected(), "variant index 0 <= i < 2")));
      }
      return s.number.unsigned_int == 0 ? K::Resumed : K::Fresh;
    }
  }
  return std::unexpected(json::mismatch(src, "variant identifier"));
}

}  // namespace detail

template <class Src>
json::Result<ResumeOutcome> ResumeOutcomeKind::read(Src& src) const {
  using K = ResumeOutcome::Kind;
  ZORBEK_TRY_ASSIGN(json::Kind kind, src.peek());
  if (kind != json::Kind::object && kind != json::Kind::array) {
    return std::unexpected(json::mismatch(src, "internally tagged enum ResumeOutcome"));
  }
  std::optional<K> tag;
  json::Value held;
  if (kind == json::Kind::object) {
    json::Value::Object members;
    ZORBEK_TRY(src.begin_object());
    for (;;) {
      ZORBEK_TRY_ASSIGN(std::optional<std::string_view> key, src.next_key());
      if (!key) {
        break;
      }
      if (*key == "status") {
        if (tag) {
          return std::unexpected(src.error(json::duplicate_field("status")));
        }
        ZORBEK_TRY_ASSIGN(tag, detail::read_resume_tag(src));
        continue;
      }
      json::Member member{std::string(*key), json::Value()};
      ZORBEK_TRY_ASSIGN(member.value, json::hold_value(src));
      members.push_back(std::move(member));
    }
    if (!tag) {
      return std::unexpected(src.error(json::missing_field("status")));
    }
    if (*tag == K::Resumed) {
      return ResumeOutcome{K::Resumed, FreshReason::no_prior_run};
    }
    held = json::Value(std::move(members));
  } else {
    ZORBEK_TRY(src.begin_array());
    ZORBEK_TRY_ASSIGN(bool more, src.next_element());
    if (!more) {
      return std::unexpected(src.error(json::missing_field("status")));
    }
    ZORBEK_TRY_ASSIGN(tag, detail::read_resume_tag(src));
    json::Value::Array rest;
    for (;;) {
      ZORBEK_TRY_ASSIGN(more, src.next_element());
      if (!more) {
        break;
      }
      ZORBEK_TRY_ASSIGN(json::Value v, json::hold_value(src));
      rest.push_back(std::move(v));
    }
    if (*tag == K::Resumed) {
      if (!rest.empty()) {
        return std::unexpected(src.error(json::invalid_length(rest.size(), "0 elements in sequence")));
      }
      return ResumeOutcome{K::Resumed, FreshReason::no_prior_run};
    }
    held = json::Value(std::move(rest));
  }
  json::ValueCursor cursor(held, json::Path::buffered);
  auto payload = json::read<detail::FreshPayload>(cursor);
  if (!payload) {
    return std::unexpected(json::relocate(src, std::move(payload).error()));
  }
  return ResumeOutcome{K::Fresh, payload->reason};
}

}  // namespace zorbek::core
