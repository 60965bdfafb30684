#include "cli/report/human.hpp"

#include <array>

#include <fmt/format.h>

#include "core/report_json.hpp"
#include "core/verification_json.hpp"
#include "util/expected.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::report {
namespace {

using namespace zorbek::core;

// Characters shown by their code: controls (Cc), the line and paragraph
// separators, the bidirectional and zero-width format characters, and the
// spaces other than the ASCII one, which would look like it.
bool shown_by_code(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
    return true;
  }
  if (c < 0xA0) {
    return false;
  }
  return c == 0xA0 || c == 0xAD || c == 0x61C || c == 0x1680 || (c >= 0x180B && c <= 0x180E) ||
         (c >= 0x2000 && c <= 0x200F) || (c >= 0x2028 && c <= 0x202F) || (c >= 0x205F && c <= 0x206F) || c == 0x3000 ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

std::string_view profile_name(MutationProfile profile) { return profile == MutationProfile::full ? "full" : "focused"; }

constexpr std::array<std::string_view, 7> k_fresh_reason_texts = {
    "no saved runs",
    "a matching run is already complete",
    "matching incomplete runs require a larger max-mutants budget",
    "incomplete runs have a different fingerprint",
    "saved runs are complete and none match this fingerprint",
    "session history changed during resume selection",
    "no compatible incomplete run is available",
};

std::string safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_human_text(out, text, Quote::no);
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) {
      out.append(", ");
    }
    append_human_text(out, item, Quote::no);
  }
  return out;
}

// Collects an event's lines and writes each as it is completed.
class Lines {
 public:
  explicit Lines(ReportStream& out) : out_(&out) {}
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
    std::string inputs;
    for (const FingerprintInputFile& file : config.fingerprint_inputs) {
      if (!inputs.empty()) {
        inputs.append(", ");
      }
      append_human_text(inputs, file.path, Quote::no);
      inputs.push_back('=');
      append_human_text(inputs, file.hash, Quote::no);
    }
    ZORBEK_TRY(l.line("fingerprint inputs: [{}]", inputs));
  }
  if (e.verification_selection) {
    ZORBEK_TRY(human_write_verification_selection(out, *e.verification_selection));
  }
  if (e.resume) {
    if (e.resume->kind == ResumeOutcome::Kind::Resumed) {
      ZORBEK_TRY(l.line("resume: continuing saved run"));
    } else {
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

std::expected<void, std::error_code> write_lines(Lines& l, ReportStream&, const core::report::MutantFinished& e) {
  const MutationCandidate& c = e.candidate;
  std::string original;
  std::string replacement;
  append_human_text(original, c.original, Quote::yes);
  append_human_text(replacement, c.replacement, Quote::yes);
  return l.line("mutant finished: {}:{}:{} {} {} -> {} {}", safe(c.path), c.line, c.column, safe(c.operator_name),
                original, replacement, mutation_status_name(e.status));
}

std::expected<void, std::error_code> write_lines(Lines& l, ReportStream&, const core::report::Diagnostic& e) {
  return l.line("{} {}: {}", safe(e.level), safe(e.code), safe(e.message));
}

std::expected<void, std::error_code> write_lines(Lines& l, ReportStream&, const core::report::RunFinished& e) {
  const core::report::RunSummary& s = e.summary;
  ZORBEK_TRY(l.line("run summary:"));
  if (s.verification_selection && s.verification_selection->mode == VerificationSelectionMode::sample) {
    ZORBEK_TRY(l.line("  scope: sampled candidates only; score and completion do not describe the population"));
  }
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

void append_human_text(std::string& out, std::string_view text, Quote quote) {
  if (quote == Quote::yes) {
    out.push_back('"');
  }
  for (std::size_t i = 0; i < text.size();) {
    const util::Utf8Sequence seq = util::check_utf8_sequence(text, i);
    if (seq.kind != util::Utf8SequenceKind::Complete) {
      out.append("\xEF\xBF\xBD");
      i += seq.length;
      continue;
    }
    const char32_t c = util::decode_utf8_scalar(text.substr(i, seq.length))->value;
    switch (c) {
      case '\t': out.append("\\t"); break;
      case '\r': out.append("\\r"); break;
      case '\n': out.append("\\n"); break;
      case '\0': out.append("\\0"); break;
      case '"':
      case '\\':
        if (quote == Quote::yes) {
          out.push_back('\\');
        }
        out.push_back(static_cast<char>(c));
        break;
      default:
        if (shown_by_code(c)) {
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(i, seq.length));
        }
    }
    i += seq.length;
  }
  if (quote == Quote::yes) {
    out.push_back('"');
  }
}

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
  ZORBEK_TRY(std::visit([&](const auto& payload) { return write_lines(l, out, payload); }, event));
  return out.flush();
}

}  // namespace zorbek::cli::report
