/*
 * Reads report events from JSON text and converts them to the common forms the report rules use.
 * An event text is read once for its kind and its end, then again for its record; the detail
 * helpers tell the caller when a single pass gives the same result. A run event is instead held
 * whole, with its configuration left in the text behind a saved reader, which is read after the
 * other members.
 */
#include "core/report/report_records.hpp"

#include "json/shared_kind_impl.hpp"

namespace zorbek::core::report {

const core::report::Header& report_event_header(const ReportEvent& event) {
  // The spelled-out return type keeps this a reference into `event`; a deduced one would return a
  // copy and leave the caller with a dangling reference.
  return std::visit([](const auto& e) -> const core::report::Header& { return e.header; }, event);
}

core::ReportEventView report_event_view(const ReportEvent& event) {
  core::ReportEventView view;
  const core::report::Header& header = report_event_header(event);
  view.kind = report_event_kind(event);
  view.run_id = header.run_id;
  view.sequence = header.sequence;
  // Only the two mutant events carry more than the header; for the other kinds these view fields
  // keep their defaults.
  if (const auto* started = std::get_if<core::report::MutantStarted>(&event)) {
    view.mutant_id = started->mutant_id;
    view.mutant_sequence = started->mutant_sequence;
  } else if (const auto* finished = std::get_if<core::report::MutantFinished>(&event)) {
    view.finished.candidate_id = finished->candidate.id;
    view.finished.candidate_sequence = finished->candidate.sequence;
    view.finished.status = finished->status;
    view.finished.termination = finished->termination;
    view.finished.output_state = finished->output_state;
    view.finished.has_output = finished->output.has_value();
    view.finished.diagnostics = finished->diagnostics;
  }
  return view;
}

RunSummaryRecord summary_of_legacy(LegacyV2RunSummary&& legacy) {
  RunSummaryRecord out;
  out.header = {legacy.schema_version, legacy.sequence, std::move(legacy.run_id)};
  out.counts = legacy.counts;
  out.complete = legacy.complete;
  out.exit_code = legacy.exit_code;
  out.verification_selection = std::move(legacy.verification_selection);
  return out;
}

namespace {

// The place of the configuration among a run event's members: its key in the
// object form, its element (after the tag and the three header fields) in
// the array form.
constexpr std::string_view k_configuration_key = "normalized_config";
// Counted from zero with the tag still in place: tag 0, schema_version 1, sequence 2, run_id 3,
// configuration 4. It must follow the field order of the `ProgressRunStarted` table.
constexpr std::size_t k_configuration_element = 4;

}  // namespace

bool HeldRunStarted::operator==(const HeldRunStarted& other) const {
  if (event != other.event || configuration.has_value() != other.configuration.has_value()) {
    return false;
  }
  // Places are compared by address and offset, so equal configurations in two separate buffers
  // count as different.
  return !configuration || (configuration->source().data() == other.configuration->source().data() &&
                            configuration->offset() == other.configuration->offset());
}

json::Result<HeldRunStarted> hold_run_started(json::TextReader& src) {
  HeldRunStarted held;
  // The configuration's value is passed over by a skip, which validates it
  // without spending the nesting allowance; a copy of the reader keeps its
  // place (and the allowance as it stands there) for the record to read.
  auto pass_configuration = [&]() -> json::Result<void> {
    // The reader must be copied before the skip moves past the value. If the key is repeated, the
    // first place is kept, while each occurrence still enters `event` as a null member.
    if (!held.configuration) {
      held.configuration.emplace(src);
    }
    return src.skip();
  };
  ZORBEK_TRY_ASSIGN(json::Kind kind, src.peek());
  if (kind == json::Kind::object) {
    ZORBEK_TRY(src.begin_object());
    json::Value::Object members;
    for (;;) {
      ZORBEK_TRY_ASSIGN(std::optional<std::string_view> key, src.next_key());
      if (!key) {
        break;
      }
      json::Member member{std::string(*key), json::Value()};
      if (member.key == k_configuration_key) {
        ZORBEK_TRY(pass_configuration());
      } else {
        ZORBEK_TRY_ASSIGN(member.value, json::read_tree(src, json::Path::buffered));
      }
      members.push_back(std::move(member));
    }
    held.event = json::Value(std::move(members));
  } else if (kind == json::Kind::array) {
    ZORBEK_TRY(src.begin_array());
    json::Value::Array elements;
    for (;;) {
      ZORBEK_TRY_ASSIGN(bool more, src.next_element());
      if (!more) {
        break;
      }
      // The size so far is the index of the element about to be read. The null added for the
      // configuration keeps the later elements at their own positions.
      if (elements.size() == k_configuration_element) {
        ZORBEK_TRY(pass_configuration());
        elements.emplace_back();
      } else {
        ZORBEK_TRY_ASSIGN(json::Value element, json::read_tree(src, json::Path::buffered));
        elements.push_back(std::move(element));
      }
    }
    held.event = json::Value(std::move(elements));
  } else {
    // `ProgressRunEventKind` refuses scalars before it gets here, but a legacy document holds its
    // run without that check, so a scalar is kept as it is.
    ZORBEK_TRY_ASSIGN(held.event, json::read_tree(src, json::Path::buffered));
  }
  return held;
}

// Call this once, after `run` has been filled from the held event: it replaces the none read from
// the null placeholder, and it advances the saved reader. A text without a configuration also
// leaves nothing to do.
json::Result<void> read_held_configuration(HeldRunStarted& held, ProgressRunStarted& run) {
  if (!held.configuration) {
    return {};
  }
  ZORBEK_TRY_ASSIGN(run.normalized_config, json::read<std::optional<Box<core::RunConfig>>>(*held.configuration));
  return {};
}

json::Result<ReportEvent> read_report_event_text(std::string_view text) {
  json::TextReader envelope_reader(text);
  ZORBEK_TRY_ASSIGN(Envelope envelope, json::read<Envelope>(envelope_reader));
  // The envelope read stops at the event's closing brace, so this cuts off trailing white space;
  // `finish` then refuses anything else there before the record is read.
  const std::string_view event = text.substr(0, envelope_reader.offset());
  ZORBEK_TRY(envelope_reader.finish());
  return read_event_of_kind(envelope.kind, [event] { return json::TextReader(event); });
}

namespace detail {

std::optional<core::ReportEventKind> leading_kind(std::string_view text) {
  json::TextReader probe(text);
  // Only an object can lead with its kind; anything else is left to the full
  // reading, which names what stands there instead.
  auto opening = probe.peek();
  if (!opening || *opening != json::Kind::object || !probe.begin_object()) {
    return std::nullopt;
  }
  auto key = probe.next_key();
  // Three separate cases: the key could not be read, the object is empty, or its first member has
  // another name.
  if (!key || !*key || **key != "kind") {
    return std::nullopt;
  }
  auto kind = json::read<core::ReportEventKind>(probe);
  if (!kind) {
    return std::nullopt;
  }
  return *kind;
}

// Scans bytes without checking syntax, so it relies on the caller having read `text` successfully
// as a record first. For example, {"kind":"x","a":{"kind":1}} gives true, because the inner name
// is at depth 2, while {"kind":"x","kind":"y"} gives false.
bool only_leading_kind_member(std::string_view text) {
  int depth = 0;
  bool name_next = false;  // the next string names a member of the event itself
  bool first = true;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      const std::size_t open = i + 1;
      bool escaped = false;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') {
          escaped = true;
          // Steps over the escaped character, so that \" does not end the string.
          ++i;
        }
      }
      if (i >= text.size()) {
        return false;
      }
      if (name_next) {
        name_next = false;
        if (escaped || (!first && text.substr(open, i - open) == "kind")) {
          return false;
        }
        first = false;
      }
    } else if (c == '{' || c == '[') {
      ++depth;
      name_next = depth == 1 && c == '{';
    } else if (c == '}' || c == ']') {
      --depth;
    } else if (c == ',' && depth == 1) {
      name_next = true;
    }
  }
  return true;
}

}  // namespace detail

}  // namespace zorbek::core::report

namespace zorbek::json {
// These pair with the extern template declarations in the header, so a record type added to one
// list must be added to the other.
template struct SharedRecordKind<core::report::RunStartedRecord>;
template struct SharedRecordKind<core::report::RunSummaryRecord>;
template struct SharedRecordKind<core::report::ProgressRunStarted>;
}  // namespace zorbek::json
