/*
 * Formats a finished series for its reader. Warnings go to their own sink first, whatever the
 * format, and then one of two writers produces the result from the same inputs, tracker and
 * details. Human lines go out through one helper that turns a sink error into the output error, so
 * the first failed write ends the rendering. The JSON path lets the writer's calls run on and
 * reads their outcome once, at the finish. Text for the terminal is escaped on the way, while the
 * JSON writer gets it as it is.
 */
#include "cli/progress/progress_output.hpp"

#include <fmt/format.h>

#include <string_view>

#include "core/status.hpp"
#include "util/escape.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::progress {
namespace {

using Result = std::expected<void, core::report::ReportInputError>;

// A path or other text for a terminal: controls escaped, never passed on.
std::string shown(std::string_view text) { return util::escaped(text, util::k_log_text); }

// Only the number of the error code is carried over; its text is made anew as that of the system
// error with this number.
core::report::ReportInputError write_failure(const std::error_code& error) {
  return core::report::ReportInputError::output_write(platform::IoError::os(error.value()).text());
}

// `line` has to bring its own newline, since nothing is added here.
Result put(json::Sink& sink, std::string_view line) {
  if (auto written = sink.write(line); !written) {
    return std::unexpected(write_failure(written.error()));
  }
  return {};
}

// A missing score must not read as zero, so it gets a word of its own: 0.5 gives "0.500000", no
// value gives "n/a".
std::string score_text(const std::optional<double>& score) {
  return score ? fmt::format("{:.6f}", *score) : std::string("n/a");
}

// The sign is always printed, so that a gain can be told from a loss: 0.25 gives "+0.250000",
// -0.25 gives "-0.250000".
std::string delta_text(const std::optional<double>& delta) {
  if (!delta) {
    return "n/a";
  }
  // A zero delta, negative zero included, shows as a gain of nothing.
  return *delta == 0.0 ? std::string("+0.000000") : fmt::format("{:+.6f}", *delta);
}

// Goes through four groups in a fixed order: unusable inputs, identity relations, ambiguous keys,
// repeated inputs. Numbers in the messages count from 1, so `relations[0]` is comparison 1; the
// details line of the human text counts from 0 instead. An input or comparison can appear in more
// than one group.
Result write_warnings(std::span<const ProgressInput> inputs, const core::report::ProgressTracker& tracker,
                      json::Sink& err) {
  for (const auto& input : inputs) {
    if (input.reason) {
      ZORBEK_TRY(put(err, fmt::format("warning: unusable progress report {}: {}\n", shown(input.source),
                                      core::report::unusable_reason_text(*input.reason))));
    }
  }
  // The other relations give no warning, but they still take up an index, so the number printed is
  // the place in the whole list and not a count of the warnings.
  for (std::size_t i = 0; i < tracker.relations.size(); ++i) {
    if (tracker.relations[i] == core::report::IdentityRelation::different) {
      ZORBEK_TRY(put(err, fmt::format("warning: comparison {} has different candidate ID sets; progress is "
                                      "indeterminate\n",
                                      i + 1)));
    } else if (tracker.relations[i] == core::report::IdentityRelation::duplicate) {
      ZORBEK_TRY(put(err, fmt::format("warning: comparison {} has duplicate candidate IDs; progress is "
                                      "indeterminate\n",
                                      i + 1)));
    }
  }
  for (std::size_t i = 0; i < tracker.comparisons.size(); ++i) {
    if (tracker.comparisons[i].ambiguous > 0) {
      ZORBEK_TRY(put(err, fmt::format("warning: comparison {} has {} ambiguous mutant key(s); excluded from "
                                      "comparison\n",
                                      i + 1, tracker.comparisons[i].ambiguous)));
    }
  }
  // `repeat.earlier` is a zero-based index into this same span and must lie inside it, as it is
  // used to look up the earlier path. With i = 2 and earlier = 0 the text says that input 3
  // repeats input 1. `earlier` is read only when the kind is not `none`.
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const InputRepeat& repeat = inputs[i].repeat;
    if (repeat.kind != RepeatKind::none) {
      ZORBEK_TRY(put(err, fmt::format("warning: progress input {} ({}) repeats input {} ({}): {}; comparisons are "
                                      "unchanged\n",
                                      i + 1, shown(inputs[i].source), repeat.earlier + 1,
                                      shown(inputs[repeat.earlier].source), repeat_kind_text(repeat.kind))));
    }
  }
  return {};
}

// Whether the human text describes the last comparison: it must be the pair
// of the last two inputs, both usable.
bool last_pair_shown(std::span<const ProgressInput> inputs, const core::report::ProgressTracker& tracker) {
  // The size is tested first because the subtractions are unsigned: with one input, size() - 2
  // would wrap round to a huge index. The last test is what allows the caller to take
  // `comparisons.back()`.
  return inputs.size() >= 2 && !inputs[inputs.size() - 1].reason && !inputs[inputs.size() - 2].reason &&
         !tracker.comparisons.empty();
}

// Prints one "name: value" line per figure. The state, stall, patience and saturation lines appear
// in every complete output; the figures of the comparison are left out when the last two inputs
// were not compared, so that those of an older pair are not taken for the latest.
Result write_human(std::span<const ProgressInput> inputs, const core::report::ProgressTracker& tracker,
                   const std::optional<ProgressDetails>& details, json::Sink& out) {
  ZORBEK_TRY(put(out, fmt::format("state: {}\n", core::report::progress_state_name(tracker.latest))));
  if (last_pair_shown(inputs, tracker)) {
    const core::report::ProgressComparison& c = tracker.comparisons.back();
    ZORBEK_TRY(put(out, fmt::format("comparable score: {}\n", score_text(c.current_score))));
    ZORBEK_TRY(put(out, fmt::format("delta: {}\n", delta_text(c.score_delta))));
    ZORBEK_TRY(put(out, fmt::format("improvements: {}\n", c.improvements)));
    ZORBEK_TRY(put(out, fmt::format("regressions: {}\n", c.regressions)));
    ZORBEK_TRY(put(out, fmt::format("carried_survivors: {}\n", c.carried_survivors)));
    ZORBEK_TRY(put(out, fmt::format("added: {}\n", c.added)));
    ZORBEK_TRY(put(out, fmt::format("removed: {}\n", c.removed)));
    ZORBEK_TRY(put(out, fmt::format("ambiguous: {}\n", c.ambiguous)));
    ZORBEK_TRY(put(out, fmt::format("inconclusive: {}\n", c.inconclusive)));
  }
  ZORBEK_TRY(put(out, fmt::format("stalls: {}\n", tracker.consecutive_stalls)));
  ZORBEK_TRY(put(out, fmt::format("patience: {}\n", tracker.patience)));
  ZORBEK_TRY(put(out, fmt::format("saturated: {}\n", tracker.latest == core::report::ProgressState::saturated)));
  // Without details the text ends here; the lines below are additions after it, so the lines above
  // are the same in both cases.
  if (!details) {
    return {};
  }
  ZORBEK_TRY(
      put(out, fmt::format("details: inputs {} -> {} (zero-based), available={}, eligibility={}\n",
                           details->previous_input, details->current_input, details->available,
                           details->relation ? core::report::identity_relation_name(*details->relation) : "n/a")));
  // The position in the current report leads the line and the one in the previous report closes
  // it, since a mutant may have moved between the two. Path, operator, id and previous path are
  // escaped because they are free text; the status names come from enumerations.
  for (const auto& t : details->pair.transitions) {
    ZORBEK_TRY(
        put(out, fmt::format("  {}: {}:{}:{} {} {} -> {} id={} previous={}:{}:{}\n", t.classification(), shown(t.path),
                             t.line, t.column, shown(t.operator_name), core::mutation_status_name(t.previous_status),
                             core::mutation_status_name(t.current_status), shown(t.id), shown(t.previous_path),
                             t.previous_line, t.previous_column)));
  }
  // Printed even when no transition was listed, so that omitted and unidentified changes still
  // show up as counts.
  return put(out, fmt::format("details limit: {}; omitted: {}; unidentified: {}\n", details->limit,
                              details->pair.omitted, details->pair.unidentified));
}

// Writes exactly one value for the key the caller has just written. A missing number becomes null
// and is not skipped, which would leave that key without a value.
void optional_number(json::Writer& w, const std::optional<double>& value) {
  if (value) {
    w.f64(*value);
  } else {
    w.null();
  }
}

// Writes a whole object as the value of a key that the caller has already written. It carries the
// same facts as the details lines of the human text, with the input numbers again counted from 0
// and a missing relation as null where the text has "n/a".
void write_details(json::Writer& w, const ProgressDetails& details) {
  w.begin_object();
  w.key("scope");
  w.string("latest_pair");
  w.key("previous_input");
  w.u64(details.previous_input);
  w.key("current_input");
  w.u64(details.current_input);
  w.key("available");
  w.boolean(details.available);
  w.key("eligibility");
  if (details.relation) {
    w.string(core::report::identity_relation_name(*details.relation));
  } else {
    w.null();
  }
  w.key("limit");
  w.u64(details.limit);
  w.key("omitted");
  w.u64(details.pair.omitted);
  w.key("unidentified");
  w.u64(details.pair.unidentified);
  w.key("transitions");
  w.begin_array();
  for (const auto& t : details.pair.transitions) {
    w.begin_object();
    w.key("id");
    w.string(t.id);
    w.key("path");
    w.string(t.path);
    w.key("line");
    w.u64(t.line);
    w.key("column");
    w.u64(t.column);
    w.key("previous_path");
    w.string(t.previous_path);
    w.key("previous_line");
    w.u64(t.previous_line);
    w.key("previous_column");
    w.u64(t.previous_column);
    w.key("operator");
    w.string(t.operator_name);
    w.key("classification");
    w.string(t.classification());
    w.key("previous_status");
    w.string(core::mutation_status_name(t.previous_status));
    w.key("current_status");
    w.string(core::mutation_status_name(t.current_status));
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

// Keys are the same for every comparison, whether or not its scores exist.
void write_comparison(json::Writer& w, const core::report::ProgressComparison& c) {
  w.begin_object();
  // The order of this table is the order of the keys in the output; a new count needs only a row
  // here.
  const std::pair<std::string_view, std::uint64_t> counts[] = {
      {"common", c.common},
      {"added", c.added},
      {"removed", c.removed},
      {"ambiguous", c.ambiguous},
      {"inconclusive", c.inconclusive},
      {"improvements", c.improvements},
      {"regressions", c.regressions},
      {"carried_survivors", c.carried_survivors},
  };
  for (const auto& [name, count] : counts) {
    w.key(name);
    w.u64(count);
  }
  w.key("previous_score");
  optional_number(w, c.previous_score);
  w.key("current_score");
  optional_number(w, c.current_score);
  w.key("score_delta");
  optional_number(w, c.score_delta);
  w.key("state");
  w.string(core::report::progress_state_name(c.state));
  w.end_object();
}

// Both places that give the stalls and the patience, the top level and `latest`, read the same
// tracker fields, so they agree. When details are given they come first in the object, ahead of
// the schema version; otherwise the key is absent, not null.
Result write_json(std::span<const ProgressInput> inputs, const core::report::ProgressTracker& tracker,
                  const std::optional<ProgressDetails>& details, json::Sink& out) {
  json::Writer w(out);
  w.begin_object();
  if (details) {
    w.key("details");
    write_details(w, *details);
  }
  w.key("schema_version");
  // Depends on the presence of details alone: details whose pair was not compared still make it 2.
  w.u64(details ? 2 : 1);
  w.key("patience");
  w.u64(tracker.patience);
  w.key("consecutive_stalls");
  w.u64(tracker.consecutive_stalls);
  w.key("latest");
  w.begin_object();
  w.key("state");
  w.string(core::report::progress_state_name(tracker.latest));
  w.key("consecutive_stalls");
  w.u64(tracker.consecutive_stalls);
  w.key("patience");
  w.u64(tracker.patience);
  w.key("saturated");
  w.boolean(tracker.latest == core::report::ProgressState::saturated);
  w.end_object();
  w.key("inputs");
  w.begin_array();
  for (const auto& input : inputs) {
    w.begin_object();
    w.key("source");
    w.string(input.source);
    w.key("usable");
    // `usable` and `reason` come from one optional, so true goes with a null reason and false with
    // a named one.
    w.boolean(!input.reason);
    w.key("reason");
    if (input.reason) {
      w.string(core::report::unusable_reason_name(*input.reason));
    } else {
      w.null();
    }
    w.end_object();
  }
  w.end_array();
  w.key("comparisons");
  w.begin_array();
  for (const auto& c : tracker.comparisons) {
    write_comparison(w, c);
  }
  w.end_array();
  w.end_object();
  // Has to follow the closing of the outermost object. The calls above report nothing here, so
  // this is where a failure of any of them is noticed.
  if (auto finished = w.finish(); !finished) {
    return std::unexpected(
        core::report::ReportInputError::output_serialization(platform::IoError::os(finished.error().value()).text()));
  }
  // Goes straight to the sink once the writer has finished, so it stands after the document and
  // not inside it.
  return put(out, "\n");
}

}  // namespace

// A warning that cannot be written ends the rendering, and `out` then gets nothing.
std::expected<void, core::report::ReportInputError> render_progress(args::ProgressFormat format,
                                                                    std::span<const ProgressInput> inputs,
                                                                    const core::report::ProgressTracker& tracker,
                                                                    const std::optional<ProgressDetails>& details,
                                                                    json::Sink& out, json::Sink& err) {
  ZORBEK_TRY(write_warnings(inputs, tracker, err));
  if (format == args::ProgressFormat::Json) {
    return write_json(inputs, tracker, details, out);
  }
  return write_human(inputs, tracker, details, out);
}

}  // namespace zorbek::cli::progress
