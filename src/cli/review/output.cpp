/*
 * Turns a review document into compact JSON or text lines, and counts entries per operator. The
 * JSON path drives one writer through the whole document and checks for failures only after the
 * end; the text path appends to a shared line buffer that is flushed in blocks, and stops at the
 * first failed write. Both paths borrow the document's candidates, reviews and histories, so those
 * must stay alive until the call returns.
 */
#include "cli/review/output.hpp"

#include <iterator>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/candidate_json.hpp"
#include "core/status.hpp"
#include "platform/fd/handle_ops.hpp"
#include "util/escape.hpp"

namespace zorbek::cli::review {
namespace {

// System and generic codes carry an operating system error number, so the platform layer words
// them; the numbers of other categories mean something else, so those codes use their category's
// own message.
std::string stream_error_text(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return platform::IoError::os(error.value()).text();
  }
  return error.message();
}

// Makes the same split as stream_error_text but keeps the system's number in the error; a code of
// another category has only its message to carry over.
ReviewError io_error_of(const std::error_code& error) {
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    return ReviewError::io(platform::IoError::os(error.value()));
  }
  return ReviewError::io(platform::IoError::custom(platform::IoError::Kind::Other, error.message()));
}

// ---- JSON -------------------------------------------------------------------------

void write_execution(json::Writer& w, const ReviewExecution& execution) {
  w.begin_object();
  w.key("state");
  // The status key is written only for a result, because in the other two states the status field
  // may just hold its default, Killed, which must not be read as an outcome.
  switch (execution.state) {
    case ReviewExecution::State::not_loaded: w.string("not_loaded"); break;
    case ReviewExecution::State::not_in_report: w.string("not_in_report"); break;
    case ReviewExecution::State::result:
      w.string("result");
      w.key("status");
      w.string(core::mutation_status_name(execution.status));
      break;
  }
  w.end_object();
}

void write_entry(json::Writer& w, const ReviewEntry& entry) {
  w.begin_object();
  w.key("candidate");
  core::candidate_to_json(w, *entry.candidate);
  w.key("execution");
  write_execution(w, entry.execution);
  w.key("review");
  if (entry.review != nullptr) {
    write_review_record(w, *entry.review);
  } else {
    w.null();
  }
  w.key("applicability");
  w.string(review_status_json_name(entry.applicability));
  w.key("history");
  w.begin_array();
  for (const ReviewEvent& event : entry.history) {
    write_review_record(w, event);
  }
  w.end_array();
  w.end_object();
}

void write_totals(json::Writer& w, const OperatorTotals& totals) {
  w.begin_object();
  w.key("operator");
  w.string(totals.operator_name);
  const std::pair<std::string_view, std::uint64_t> counts[] = {{"total", totals.total},
                                                               {"reviewed", totals.reviewed},
                                                               {"unreviewed", totals.unreviewed},
                                                               {"stale", totals.stale},
                                                               {"source_unavailable", totals.source_unavailable}};
  for (const auto& [key, value] : counts) {
    w.key(key);
    w.u64(value);
  }
  w.key("assessments");
  w.begin_object();
  for (const auto& [assessment, count] : totals.assessments) {
    w.key(review_assessment_json_name(assessment));
    w.u64(count);
  }
  w.end_object();
  w.end_object();
}

ReviewResult<void> write_json_document(const ReviewDocument& document, json::Sink& out) {
  json::Writer w(out);
  w.begin_object();
  w.key("schema_version");
  w.u64(k_review_document_schema);
  w.key("command");
  w.string(document.command);
  w.key("project");
  w.string(document.project);
  for (const auto& [key, entries] :
       {std::pair{"candidates", &document.candidates}, std::pair{"stale_candidates", &document.stale_candidates}}) {
    w.key(key);
    w.begin_array();
    for (const ReviewEntry& entry : *entries) {
      write_entry(w, entry);
    }
    w.end_array();
  }
  w.key("operators");
  w.begin_array();
  for (const OperatorTotals& totals : document.operators) {
    write_totals(w, totals);
  }
  w.end_array();
  w.end_object();
  // The walk above does not look at the stream's state, so a failed write surfaces here and is
  // reported as a Json error.
  if (auto finished = w.finish(); !finished) {
    return std::unexpected(ReviewError::json(json::ReadError{stream_error_text(finished.error()), std::nullopt}));
  }
  // The writer does not stop at invalid UTF-8 but replaces and counts it, so the count is tested
  // once the document is done. By then the altered text may already have reached the stream.
  if (w.replaced_invalid_utf8() != 0) {
    return std::unexpected(ReviewError::json(json::ReadError{"a text is not valid UTF-8", std::nullopt}));
  }
  if (auto written = out.write("\n"); !written) {
    return std::unexpected(io_error_of(written.error()));
  }
  return {};
}

// ---- Text -------------------------------------------------------------------------

// Lines collect in a buffer that goes to the stream whenever it grows past
// a block; the first failure is kept and ends the writing.
class TextOut {
 public:
  // The sink is held by reference and must outlive this object. Nothing is flushed on destruction,
  // so the caller has to flush the last lines.
  explicit TextOut(json::Sink& out) : out_(out) {}
  std::string& line() { return buffer_; }
  // The line is complete before the size is tested, so a line is not split between two flushes.
  // With 65,535 bytes buffered the text stays; at 65,536 or more it is flushed. False means the
  // stream failed.
  bool end_line() {
    buffer_.push_back('\n');
    return buffer_.size() < k_block || flush();
  }
  bool flush() {
    if (!buffer_.empty()) {
      auto written = out_.write(buffer_);
      // The buffer is emptied even when the write failed, which keeps a later flush from sending
      // the same text again; the cause survives in error_.
      buffer_.clear();
      if (!written) {
        error_ = written.error();
        return false;
      }
    }
    return true;
  }
  [[nodiscard]] const std::error_code& error() const { return error_; }

 private:
  static constexpr std::size_t k_block = 64 * 1024;
  json::Sink& out_;
  std::string buffer_;
  std::error_code error_;
};

std::string_view status_display_name(core::MutationStatus status) { return core::mutation_status_debug(status); }

bool write_text_entry(TextOut& out, std::string_view label, const ReviewEntry& entry) {
  // This reference stays good across end_line, since a flush clears the same string rather than
  // replacing it.
  std::string& line = out.line();
  const core::MutationCandidate& candidate = *entry.candidate;
  line += label;
  line += ' ';
  util::append_escaped(line, candidate.id, util::k_review_quoted);
  line += ' ';
  util::append_escaped(line, candidate.path, util::k_review_quoted);
  fmt::format_to(std::back_inserter(line), ":{} ", candidate.line);
  if (entry.review != nullptr) {
    // The JSON writer puts the assessment in quotes, so it prints as a JSON string here, while the
    // history lines below use the plain display name.
    std::string name;
    json::Writer w(name);
    w.string(review_assessment_json_name(entry.review->draft.assessment));
    line += name;
  } else {
    line += "unreviewed";
  }
  line += ' ';
  line += review_status_display_name(entry.applicability);
  if (!out.end_line()) {
    return false;
  }
  for (const ReviewEvent& event : entry.history) {
    fmt::format_to(std::back_inserter(line), "  revision {} {}: ", event.revision,
                   review_assessment_display_name(event.draft.assessment));
    util::append_escaped(line, event.draft.reason, util::k_review_quoted);
    line += "; evidence [";
    for (std::size_t i = 0; i < event.draft.evidence.size(); ++i) {
      if (i != 0) {
        line += ", ";
      }
      util::append_escaped(line, event.draft.evidence[i], util::k_review_quoted);
    }
    line += ']';
    if (!out.end_line()) {
      return false;
    }
  }
  line += "  execution: ";
  switch (entry.execution.state) {
    case ReviewExecution::State::not_loaded: line += "not_loaded"; break;
    case ReviewExecution::State::not_in_report: line += "not_in_report"; break;
    case ReviewExecution::State::result: line += status_display_name(entry.execution.status); break;
  }
  return out.end_line();
}

bool write_text_totals(TextOut& out, const OperatorTotals& totals) {
  std::string& line = out.line();
  line += "operator ";
  util::append_escaped(line, totals.operator_name, util::k_review_quoted);
  fmt::format_to(std::back_inserter(line),
                 ": total {}, reviewed {}, unreviewed {}, stale {}, source_unavailable {}, assessments {{",
                 totals.total, totals.reviewed, totals.unreviewed, totals.stale, totals.source_unavailable);
  bool first = true;
  for (const auto& [assessment, count] : totals.assessments) {
    fmt::format_to(std::back_inserter(line), "{}{}: {}", first ? "" : ", ", review_assessment_display_name(assessment),
                   count);
    first = false;
  }
  line += '}';
  return out.end_line();
}

ReviewResult<void> write_text_document(const ReviewDocument& document, json::Sink& sink) {
  TextOut out(sink);
  bool ok = true;
  out.line() += "Human assessments (execution outcomes and mutation scores are unchanged)";
  ok = out.end_line();
  for (const ReviewEntry& entry : document.candidates) {
    // Once a write has failed, ok short-circuits the later entries and totals, so nothing follows
    // the first error and out still holds it for the return below.
    ok = ok && write_text_entry(out, "candidate", entry);
  }
  for (const ReviewEntry& entry : document.stale_candidates) {
    ok = ok && write_text_entry(out, "old candidate", entry);
  }
  for (const OperatorTotals& totals : document.operators) {
    ok = ok && write_text_totals(out, totals);
  }
  // Sends the lines that have not yet filled a block; a short document reaches the sink only here.
  ok = ok && out.flush();
  if (!ok) {
    return std::unexpected(io_error_of(out.error()));
  }
  return {};
}

}  // namespace

std::vector<OperatorTotals> operator_totals_of(std::span<const ReviewEntry> entries) {
  std::map<std::string_view, OperatorTotals> by_name;
  for (const ReviewEntry& entry : entries) {
    const std::string_view name = entry.candidate->operator_name;
    // The key is a view of the candidate's own operator name, so the candidates must outlive the
    // map; the totals get a copy, which is what leaves the function.
    auto [it, inserted] = by_name.try_emplace(name);
    OperatorTotals& totals = it->second;
    if (inserted) {
      totals.operator_name = std::string(name);
    }
    ++totals.total;
    // The source standing is tested before the review pointer, so a stale entry does not count as
    // reviewed. For one operator with a stale entry, a current reviewed one and a current
    // unreviewed one, the result is total 3 and 1 each for stale, reviewed and unreviewed.
    if (entry.applicability == ReviewStatus::Stale) {
      ++totals.stale;
    } else if (entry.applicability == ReviewStatus::SourceUnavailable) {
      ++totals.source_unavailable;
    } else if (entry.review != nullptr) {
      ++totals.reviewed;
      ++totals.assessments[entry.review->draft.assessment];
    } else {
      ++totals.unreviewed;
    }
  }
  std::vector<OperatorTotals> out;
  out.reserve(by_name.size());
  // The map iterates in byte order of the names, which gives the result its order without a
  // separate sort.
  for (auto& [name, totals] : by_name) {
    out.push_back(std::move(totals));
  }
  return out;
}

ReviewResult<void> write_review_document(const ReviewDocument& document, bool json, json::Sink& out) {
  return json ? write_json_document(document, out) : write_text_document(document, out);
}

}  // namespace zorbek::cli::review
