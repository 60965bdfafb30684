/*
 * Turns one report event into text lines on a ReportStream. human_report_write_event visits the
 * event, overload resolution picks the write_lines for its payload type, and that overload formats
 * through a Lines object, which hands each finished line to the stream on its own. The first
 * failed write ends the event before the flush. No state is kept between events, so the calls need
 * no particular order. Strings carried by an event are escaped before formatting, while fixed
 * labels and numbers go in as they are.
 */
#include "cli/report/human.hpp"

#include <array>

#include <fmt/format.h>

#include "core/report_json.hpp"
#include "core/verification_json.hpp"
#include "util/escape.hpp"
#include "util/expected.hpp"

namespace zorbek::cli::report {
namespace {

using namespace zorbek::core;

std::string_view profile_name(MutationProfile profile) { return profile == MutationProfile::full ? "full" : "focused"; }

// Indexed by the numeric value of FreshReason, so the order here must follow the enumerators. The
// lookup has no range check: a new reason needs its text here, or the index would run past the
// seventh entry.
constexpr std::array<std::string_view, 7> k_fresh_reason_texts = {
    "no saved runs",
    "a matching run is already complete",
    "matching incomplete runs require a larger max-mutants budget",
    "incomplete runs have a different fingerprint",
    "saved runs are complete and none match this fingerprint",
    "session history changed during resume selection",
    "no compatible incomplete run is available",
};

std::string safe(std::string_view text) { return util::escaped(text, util::k_report_text); }

// The separator goes in before an item once there is text in front of it, so "a" and "b" give "a,
// b" and an empty list gives an empty string. Items are escaped one by one, straight into the
// result.
std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) {
      out.append(", ");
    }
    util::append_escaped(out, item, util::k_report_text);
  }
  return out;
}

// Collects an event's lines and writes each as it is completed.
class Lines {
 public:
  // Keeps only a pointer, so the stream must outlive this object.
  explicit Lines(ReportStream& out) : out_(&out) {}
  // Builds the line and its line feed in one reused buffer and passes them to the stream in a
  // single write. Arguments are inserted unchanged, so callers must escape foreign text first; a
  // raw line feed in an argument would split the line.
  template <typename... Args>
  std::expected<void, std::error_code> line(fmt::format_string<Args...> format, Args&&... args) {
    text_.clear();
    fmt::format_to(std::back_inserter(text_), format, std::forward<Args>(args)...);
    text_.push_back('\n');
    return out_->write(text_);
  }

 private:
  ReportStream* out_;
  std::string text_;
};

// Optional parts print no line at all when they are empty or absent, so a plain run shows only the
// first line. The ReportStream parameter is there for the selection lines below; the other
// overloads take it just to share one call shape.
std::expected<void, std::error_code> write_lines(Lines& l, ReportStream& out, const core::report::RunStarted& e) {
  const RunConfig& config = e.normalized_config;
  ZORBEK_TRY(l.line("run started: {} (profile: {})", safe(e.header.run_id), profile_name(config.profile)));
  if (!config.fingerprint_includes.empty()) {
    ZORBEK_TRY(l.line("fingerprint includes: [{}]", joined(config.fingerprint_includes)));
  }
  if (!config.fingerprint_files.empty()) {
    ZORBEK_TRY(l.line("fingerprint files: [{}]", joined(config.fingerprint_files)));
  }
  if (!config.fingerprint_inputs.empty()) {
    // Pairs are written as path=hash, so two files read as "a.txt=1f, b.txt=2c" inside the
    // brackets.
    std::string inputs;
    for (const FingerprintInputFile& file : config.fingerprint_inputs) {
      if (!inputs.empty()) {
        inputs.append(", ");
      }
      util::append_escaped(inputs, file.path, util::k_report_text);
      inputs.push_back('=');
      util::append_escaped(inputs, file.hash, util::k_report_text);
    }
    ZORBEK_TRY(l.line("fingerprint inputs: [{}]", inputs));
  }
  if (e.verification_selection) {
    // Writes through its own Lines on the same stream. The order still holds because l keeps no
    // unwritten text between calls.
    ZORBEK_TRY(human_write_verification_selection(out, *e.verification_selection));
  }
  if (e.resume) {
    if (e.resume->kind == ResumeOutcome::Kind::Resumed) {
      ZORBEK_TRY(l.line("resume: continuing saved run"));
    } else {
      // Shows the short reason name in brackets and the longer sentence after it; both come from
      // the same enum value.
      ZORBEK_TRY(l.line("resume: starting new run [{}]: {}", core::fresh_reason_name(e.resume->reason),
                        k_fresh_reason_texts[static_cast<std::size_t>(e.resume->reason)]));
    }
  }
  return {};
}

std::expected<void, std::error_code> write_lines(Lines& l, ReportStream&, const core::report::BaselineFinished& e) {
  return l.line("baseline finished: {}", termination_label(e.termination));
}

std::expected<void, std::error_code> write_lines(Lines& l, ReportStream&, const core::report::MutantStarted& e) {
  return l.line("mutant started: {}", safe(e.mutant_id));
}

// The source snippets use the quoted escape set, the path and operator name the plain one. The
// mutant's own diagnostics are not printed here; write_report_event sends them to the diagnostics
// stream after this line.
std::expected<void, std::error_code> write_lines(Lines& l, ReportStream&, const core::report::MutantFinished& e) {
  const MutationCandidate& c = e.candidate;
  std::string original;
  std::string replacement;
  util::append_escaped(original, c.original, util::k_report_text_quoted);
  util::append_escaped(replacement, c.replacement, util::k_report_text_quoted);
  return l.line("mutant finished: {}:{}:{} {} {} -> {} {}", safe(c.path), c.line, c.column, safe(c.operator_name),
                original, replacement, mutation_status_name(e.status));
}

std::expected<void, std::error_code> write_lines(Lines& l, ReportStream&, const core::report::Diagnostic& e) {
  return l.line("{} {}: {}", safe(e.level), safe(e.code), safe(e.message));
}

std::expected<void, std::error_code> write_lines(Lines& l, ReportStream&, const core::report::RunFinished& e) {
  const core::report::RunSummary& s = e.summary;
  ZORBEK_TRY(l.line("run summary:"));
  // The warning comes before the numbers, so that a sampled score is not read as one for the whole
  // population.
  if (s.verification_selection && s.verification_selection->mode == VerificationSelectionMode::sample) {
    ZORBEK_TRY(l.line("  scope: sampled candidates only; score and completion do not describe the population"));
  }
  // Fixes both the labels and their order. Zero counts are printed too, so the block has the same
  // lines for each run.
  const std::pair<std::string_view, std::uint64_t> counts[] = {{"killed", s.counts.killed},
                                                               {"survived", s.counts.survived},
                                                               {"timeout", s.counts.timeout},
                                                               {"out_of_memory", s.counts.out_of_memory},
                                                               {"process_limit", s.counts.process_limit},
                                                               {"error", s.counts.error},
                                                               {"not_run", s.counts.not_run}};
  for (const auto& [name, count] : counts) {
    ZORBEK_TRY(l.line("  {}: {}", name, count));
  }
  // An absent score prints "none", which keeps it apart from a real score of 0.00. A value of
  // 66.666 prints as 66.67.
  if (s.counts.score) {
    // Fixed notation rounds the exact binary value, as %.2f does.
    ZORBEK_TRY(l.line("  score: {:.2f}", *s.counts.score));
  } else {
    ZORBEK_TRY(l.line("  score: none"));
  }
  ZORBEK_TRY(l.line("  complete: {}", s.complete));
  ZORBEK_TRY(l.line("  exit: {}", s.exit_code));
  ZORBEK_TRY(l.line("  disk max owned bytes: {}", s.disk.configured_max_owned_bytes));
  return l.line("  disk minimum free bytes: {}", s.disk.configured_min_free_bytes);
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a missing kind.
// A value outside the enumeration falls through to an empty label. Only Exit uses exit_code.
std::string termination_label(const ProcessTermination& t) {
  using K = ProcessTermination::Kind;
  switch (t.kind) {
    case K::Exit: return fmt::format("exit ({})", t.exit_code);
    case K::Timeout: return "timeout";
    case K::OutOfMemory: return "out_of_memory";
    case K::ProcessLimit: return "process_limit";
    case K::Cancelled: return "cancelled";
  }
  return {};
}

// Does not flush. The caller decides when to, as human_report_write_event does after the last line
// of its event.
std::expected<void, std::error_code> human_write_verification_selection(ReportStream& out,
                                                                        const VerificationSelection& selection) {
  Lines l(out);
  ZORBEK_TRY(l.line("verification selection: mode={} policy={} requested={} selected={} scope={} plan_truncated={}",
                    verification_mode_name(selection.mode), verification_policy_name(selection.policy),
                    selection.requested, selection.selected, verification_scope_name(selection.scope),
                    selection.plan_truncated));
  if (selection.sampling) {
    ZORBEK_TRY(l.line("sample: population={} seed={}", selection.sampling->population, selection.sampling->seed));
  }
  return {};
}

std::expected<void, std::error_code> human_report_write_event(ReportStream& out, const OutputEvent& event) {
  Lines l(out);
  // The generic lambda is compiled for each alternative of OutputEvent, so a new event type
  // without a write_lines overload fails to build instead of being dropped at run time.
  ZORBEK_TRY(std::visit([&](const auto& payload) { return write_lines(l, out, payload); }, event));
  return out.flush();
}

}  // namespace zorbek::cli::report
