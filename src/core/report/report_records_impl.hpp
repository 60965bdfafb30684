#pragma once
// Template definitions of the tagged and by-kind readers of
// report_records.hpp; include that header, not this one.

#include <array>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/report/report_records.hpp"

namespace zorbek::core::report::detail {

template <class Src>
inline constexpr bool is_text = std::is_same_v<Src, json::TextReader>;

}  // namespace zorbek::core::report::detail

namespace zorbek::core::report {

// Calls `f` with the index, in `ReportEvent`, of the alternative of `kind`.
template <class F>
auto with_event_alternative(core::ReportEventKind kind, F&& f) {
  switch (kind) {
    case core::ReportEventKind::RunStarted: return f(std::integral_constant<std::size_t, 0>{});
    case core::ReportEventKind::BaselineFinished: return f(std::integral_constant<std::size_t, 1>{});
    case core::ReportEventKind::MutantStarted: return f(std::integral_constant<std::size_t, 2>{});
    case core::ReportEventKind::MutantFinished: return f(std::integral_constant<std::size_t, 3>{});
    case core::ReportEventKind::Diagnostic: return f(std::integral_constant<std::size_t, 4>{});
    case core::ReportEventKind::RunFinished: break;
  }
  return f(std::integral_constant<std::size_t, 5>{});
}

// Reads the record of `kind` from a fresh source made by `make`.
template <class Make>
json::Result<ReportEvent> read_event_of_kind(core::ReportEventKind kind, Make&& make) {
  return with_event_alternative(
      kind, [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> json::Result<ReportEvent> {
        using R = std::variant_alternative_t<I, ReportEvent>;
        auto source = make();
        ZORBEK_TRY_ASSIGN(R record, json::read<R>(source));
        if constexpr (detail::is_text<decltype(source)>) {
          ZORBEK_TRY(source.finish());
        }
        return ReportEvent(std::in_place_index<I>, std::move(record));
      });
}

namespace detail {

// The kind an event's text names in its first member, when that member is
// "kind" holding one of the six names; none otherwise.
[[nodiscard]] std::optional<core::ReportEventKind> leading_kind(std::string_view text);

// Whether `text`, one complete JSON object, names "kind" in no member but
// its first. False also when a member name holds an escape, which only a
// full reading judges.
[[nodiscard]] bool only_leading_kind_member(std::string_view text);

// Reads the event at `src` into `target` straight as the record of the kind
// its first member names, without the look ahead at its kind. False when
// that is not sure to give what the look ahead and the record reading give,
// or when the reading fails: the caller then reads the event the full way,
// which also positions the error, and `target` is left unspecified. `src`
// is moved past the event only on success.
inline bool read_event_directly(json::TextReader& src, ReportEvent& target) {
  const std::size_t start = src.offset();
  const auto kind = leading_kind(src.source().substr(start));
  if (!kind) {
    return false;
  }
  json::TextReader trial = src;
  auto read =
      with_event_alternative(*kind, [&]<std::size_t I>(std::integral_constant<std::size_t, I>) -> json::Result<void> {
        using R = std::variant_alternative_t<I, ReportEvent>;
        // In place: a record is not built and then moved.
        return json::read_into(json::default_kind<R>(), trial, target.template emplace<I>());
      });
  if (!read || !only_leading_kind_member(src.source().substr(start, trial.offset() - start))) {
    return false;
  }
  src = trial;
  return true;
}

}  // namespace detail

// One event from its own complete text (only white space may follow it).
[[nodiscard]] json::Result<ReportEvent> read_report_event_text(std::string_view text);

namespace detail {

// The event at `src` read the full way: its kind looked up first, then its
// record read by that kind.
template <class Src>
json::Result<ReportEvent> read_event_by_envelope(Src& src) {
  if constexpr (detail::is_text<Src>) {
    // One pass over the event both finds its kind and its end: the other
    // members are skipped, which is exempt from the nesting limit. The record
    // is then read afresh from the event's own text, so that its errors are
    // positioned within it.
    const std::size_t start = src.offset();
    auto envelope = json::read<Envelope>(src);
    if (!envelope) {
      // Positioned as a fresh reader of the event reports it.
      json::TextReader fresh(src.source().substr(start));
      auto again = json::read<Envelope>(fresh);
      return std::unexpected(again ? std::move(envelope).error() : std::move(again).error());
    }
    return read_event_of_kind(
        envelope->kind, [text = src.source().substr(start, src.offset() - start)] { return json::TextReader(text); });
  } else {
    const json::Value& value = src.current();
    const json::Path path = src.path();
    ZORBEK_TRY(src.skip());
    json::ValueCursor envelope_cursor(value, path);
    ZORBEK_TRY_ASSIGN(Envelope envelope, json::read<Envelope>(envelope_cursor));
    return read_event_of_kind(envelope.kind, [&] { return json::ValueCursor(value, path); });
  }
}

}  // namespace detail

template <class Src>
json::Result<void> ReportEventKindReader::read_into(Src& src, ReportEvent& target) const {
  if constexpr (detail::is_text<Src>) {
    ZORBEK_TRY(src.peek());
    // Almost every event leads with its kind; it is then read in one pass.
    if (detail::read_event_directly(src, target)) {
      return {};
    }
  }
  ZORBEK_TRY_ASSIGN(target, detail::read_event_by_envelope(src));
  return {};
}

template <class Src>
json::Result<ReportEvent> ReportEventKindReader::read(Src& src) const {
  ReportEvent event;
  ZORBEK_TRY(read_into(src, event));
  return event;
}

template <class Src>
json::Result<HeldRunStarted> HeldRunStartedKind::read(Src& src) const {
  if constexpr (detail::is_text<Src>) {
    return hold_run_started(src);
  } else {
    ZORBEK_TRY_ASSIGN(json::Value whole, json::hold_value(src));
    return HeldRunStarted(std::move(whole));
  }
}

template <class Src>
json::Result<ProgressRunStarted> ProgressRunEventKind::read(Src& src) const {
  ZORBEK_TRY_ASSIGN(json::Kind kind, src.peek());
  if (kind != json::Kind::object && kind != json::Kind::array) {
    return std::unexpected(json::mismatch(src, "internally tagged enum ProgressRunEvent"));
  }
  ZORBEK_TRY_ASSIGN(HeldRunStarted held, HeldRunStartedKind{}.read(src));
  json::Value& whole = held.event;
  std::optional<json::Value> tag;
  if (kind == json::Kind::object) {
    auto taken = json::take_member(whole, "kind");
    if (!taken) {
      return std::unexpected(json::relocate(src, std::move(taken).error()));
    }
    tag = std::move(*taken);
  } else if (!whole.as_array().empty()) {
    auto& elements = whole.as_array();
    tag = std::move(elements.front());
    elements.erase(elements.begin());
  }
  if (!tag) {
    return std::unexpected(src.error(json::missing_field("kind")));
  }
  static constexpr std::array<std::string_view, 1> names = {
      core::report_event_kind_name(core::ReportEventKind::RunStarted)};
  if (tag->kind() != json::Kind::string) {
    return std::unexpected(src.error(json::invalid_type(tag->unexpected(), "variant identifier")));
  }
  if (tag->as_string() != names[0]) {
    return std::unexpected(src.error(json::unknown_variant(tag->as_string(), names)));
  }
  json::ValueCursor cursor(whole, json::Path::buffered);
  auto run = json::read<ProgressRunStarted>(cursor);
  if (!run) {
    return std::unexpected(json::relocate(src, std::move(run).error()));
  }
  ZORBEK_TRY(read_held_configuration(held, *run));
  return std::move(run).value();
}

}  // namespace zorbek::core::report
