#include "cli/analysis/source_pass.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <variant>

#include "cli/analysis/analyzer_error.hpp"
#include "cli/plan/diagnostics.hpp"
#include "core/source_encoding.hpp"
#include "discovery/discover_file.hpp"
#include "platform/fd/rooted_file.hpp"
#include "python/parse.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::analysis {
namespace {

core::EffectFailed boundary_failure(core::EffectId id) {
  return core::effect_failed_other(id, k_code_candidate, k_span_boundary_message);
}

core::EffectFailed store_failure(core::EffectId id, const core::MutationCandidate& c,
                                 const CandidateSpoolError& error) {
  return core::effect_failed_other_owned(
      id, k_code_store,
      fmt::format("{}:{} ({}): {}", c.path, c.line, c.operator_name, candidate_spool_error_text(error)));
}

// Whether a candidate is refused by the spool for its size alone.
bool record_too_large(const CandidateSpoolError& error) {
  return std::holds_alternative<CandidateSpoolError::RecordTooLarge>(error.value);
}

// A candidate whose spool record would pass the record limit (its original
// or its replacement megabytes long: one huge literal, an embedded blob) is
// left out of the plan, and the file's other candidates stand. It is a
// candidate too large to carry, so it is told as the text budget's kind.
discovery::AnalyzerDiagnostic oversized_candidate_diagnostic(const core::MutationCandidate& c,
                                                             const CandidateSpoolError& error) {
  return discovery::AnalyzerDiagnostic{
      c.path, fmt::format("{} candidate left out: {}", c.operator_name, candidate_spool_error_text(error)), c.line,
      c.column, discovery::PlanDiagnosticCode::candidate_text_budget};
}

// A character boundary of the decoded text: its ends, or a byte that does
// not continue a UTF-8 sequence.
bool is_char_boundary(std::string_view text, std::uint64_t p) {
  if (p == 0 || p == text.size()) {
    return true;
  }
  if (p > text.size()) {
    return false;
  }
  const auto byte = static_cast<unsigned char>(text[static_cast<std::size_t>(p)]);
  return byte < 0x80 || byte > 0xBF;
}

std::uint32_t decimal_digits(std::uint64_t v) {
  std::uint32_t digits = 1;
  for (; v >= 10; v /= 10) {
    ++digits;
  }
  return digits;
}

std::uint64_t remaining_budget(std::uint64_t limit, std::uint64_t used) { return used < limit ? limit - used : 0; }

using SharedSummary = std::shared_ptr<const discovery::ExceptionHierarchySummary>;

// The prepared hierarchy of a request, none without one; every failure,
// a cancelled gathering included, is analyzer.exception_hierarchy with the
// gathering's message ("analyzer.cancelled" for a cancellation).
std::expected<SharedSummary, core::EffectFailed> prepare_hierarchy(
    const std::optional<ExceptionHierarchyRequest>& request, core::EffectId id,
    const discovery::AnalysisCancellation& cancel) {
  if (!request) {
    return SharedSummary();
  }
  auto summary = exception_hierarchy_inputs(*request, cancel);
  if (!summary) {
    return std::unexpected(core::effect_failed_other_owned(id, k_code_exception_hierarchy, summary.error()));
  }
  return std::move(*summary);
}

}  // namespace

std::expected<std::unique_ptr<AnalysisSource>, core::EffectFailed> decode_analysis_source(std::string bytes,
                                                                                          std::string_view path,
                                                                                          core::EffectId id) {
  std::unique_ptr<AnalysisSource> source(new AnalysisSource());
  source->bytes_ = std::move(bytes);
  source->path_ = std::string(path);
  auto prepared = core::prepare_candidate_source(source->bytes_);
  if (!prepared) {
    return std::unexpected(core::effect_failed_other_owned(
        id, k_code_source_encoding, fmt::format("{}: {}", path, core::candidate_error_display(prepared.error()))));
  }
  if (!prepared->decoding) {
    return std::unexpected(core::effect_failed_other_owned(
        id, k_code_source_encoding,
        fmt::format("{}: {}", path, core::source_decode_error_display(prepared->decoding.error()))));
  }
  source->prepared_.emplace(std::move(*prepared));
  return source;
}

std::optional<std::uint64_t> original_offset(const core::DecodedSource& decoded, std::uint64_t p) {
  if (!is_char_boundary(decoded.text, p)) {
    return std::nullopt;
  }
  // k: the widened bytes wholly before p. The i-th widened byte (0-based)
  // ends at decoded offset X[i] + i + 2, and X[i] + i grows with i.
  const auto& x = decoded.offsets;
  std::size_t lo = 0;
  std::size_t hi = x.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (x[mid] + mid + 2 <= p) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  const std::uint64_t k = lo;
  if (k > p) {
    return std::nullopt;
  }
  return p - k;
}

std::expected<core::MutationCandidate, core::EffectFailed> finalize_candidate(
    const AnalysisSource& source, const discovery::DiscoveredCandidate& candidate, std::uint64_t sequence,
    core::EffectId id) {
  const core::DecodedSource& decoded = *source.prepared().decoding;
  const std::uint64_t start = candidate.span.start;
  if (candidate.span.length > std::numeric_limits<std::uint64_t>::max() - start) {
    return std::unexpected(boundary_failure(id));
  }
  const auto original_start = original_offset(decoded, start);
  const auto original_end = original_offset(decoded, start + candidate.span.length);
  if (!original_start || !original_end || *original_end < *original_start) {
    return std::unexpected(boundary_failure(id));
  }
  core::CandidateDescriptor descriptor;
  descriptor.path = candidate.path;
  descriptor.span = core::ByteSpan{*original_start, *original_end - *original_start};
  descriptor.original = candidate.original.str();
  descriptor.replacement = candidate.replacement.str();
  descriptor.operator_name = std::string(candidate.operator_name);
  descriptor.line = candidate.line;
  descriptor.column = candidate.column;
  descriptor.symbol = candidate.symbol;
  descriptor.file_hash = source.prepared().file_hash;
  auto mutant_id = core::validate_candidate(source.prepared(), descriptor);
  if (!mutant_id) {
    return std::unexpected(
        core::effect_failed_other_owned(id, k_code_candidate, core::candidate_error_display(mutant_id.error())));
  }
  return core::MutationCandidate{
      .id = std::move(*mutant_id),
      .sequence = sequence,
      .path = std::move(descriptor.path),
      .span = descriptor.span,
      .original = std::move(descriptor.original),
      .replacement = std::move(descriptor.replacement),
      .operator_name = std::move(descriptor.operator_name),
      .line = descriptor.line,
      .column = descriptor.column,
      .symbol = std::move(descriptor.symbol),
      .file_hash = std::move(descriptor.file_hash),
  };
}

discovery::FileAnalysisRequest file_analysis_request(const TargetFile& file, const core::OperatorSet& operators,
                                                     std::uint64_t budget, bool drop_in_excluded_spans) {
  discovery::FileAnalysisRequest request;
  request.path = file.path;
  for (const core::LineRange& range : file.line_ranges) {
    request.line_ranges.emplace_back(range.start, range.end);
  }
  request.symbols = file.symbols;
  request.operators = operators;
  request.max_candidates = budget;
  request.drop_in_excluded_spans = drop_in_excluded_spans;
  return request;
}

std::expected<std::string, core::EffectFailed> read_target_file(int root_fd, std::string_view path, core::EffectId id) {
  auto bytes = platform::read_file_at(root_fd, path);
  if (!bytes) {
    const platform::RootedFileError& error = bytes.error();
    if (error.kind == platform::RootedFileError::Kind::not_found) {
      return std::unexpected(source_read_failure(id, {SourceReadError::Kind::not_found, {}}));
    }
    return std::unexpected(
        source_read_failure(id, {SourceReadError::Kind::failed, fmt::format("{}: {}", path, error.message)}));
  }
  return std::move(*bytes);
}

namespace {

// One file of the plan-time pass: its candidates numbered from `first`, its
// diagnostics and whether discovery truncated it.
struct FilePass {
  std::vector<core::MutationCandidate> candidates;
  std::vector<discovery::AnalyzerDiagnostic> diagnostics;
  bool truncated = false;
};

std::expected<FilePass, core::EffectFailed> analyze_one_file(int root_fd, const TargetFile& file,
                                                             const AnalysisJob& job,
                                                             const discovery::ExceptionHierarchySummary* hierarchy,
                                                             std::uint64_t budget, std::uint64_t first,
                                                             const discovery::AnalysisCancellation& cancel) {
  const core::EffectId id{};
  if (cancel.cancelled()) {
    return std::unexpected(analyzer_cancelled(id));
  }
  ZORBEK_TRY_ASSIGN(std::string bytes, read_target_file(root_fd, file.path, id));
  if (cancel.cancelled()) {
    return std::unexpected(analyzer_cancelled(id));
  }
  ZORBEK_TRY_ASSIGN(std::unique_ptr<AnalysisSource> source, decode_analysis_source(std::move(bytes), file.path, id));
  const bool drop = job.profile == core::MutationProfile::focused;
  discovery::FileAnalysisRequest request = file_analysis_request(file, job.operators, budget, drop);
  request.candidate_text_budget = job.candidate_text_budget;
  auto analysis = discovery::discover_file_candidates(request, source->text(), cancel, hierarchy);
  if (!analysis) {
    return std::unexpected(discovery_failure(id, file.path, analysis.error()));
  }
  FilePass out;
  out.candidates.reserve(analysis->candidates.size());
  out.diagnostics = std::move(analysis->diagnostics);
  for (const discovery::DiscoveredCandidate& found : analysis->candidates) {
    if (cancel.cancelled()) {
      return std::unexpected(analyzer_cancelled(id));
    }
    ZORBEK_TRY_ASSIGN(core::MutationCandidate candidate,
                      finalize_candidate(*source, found, first + out.candidates.size(), id));
    if (auto fits = core::candidate_spool_record_fits(candidate); !fits) {
      if (!record_too_large(fits.error())) {
        return std::unexpected(store_failure(id, candidate, fits.error()));
      }
      out.diagnostics.push_back(oversized_candidate_diagnostic(candidate, fits.error()));
      continue;
    }
    out.candidates.push_back(std::move(candidate));
  }
  out.truncated = analysis->truncated;
  return out;
}

// Appends a file's pass; true when the pass must stop after it.
struct TakenFiles {
  SourceAnalysis out;
  std::uint64_t accepted = 0;
};

bool take_file(TakenFiles& taken, FilePass pass) {
  taken.accepted += pass.candidates.size();
  taken.out.candidates.push_back(std::move(pass.candidates));
  std::move(pass.diagnostics.begin(), pass.diagnostics.end(), std::back_inserter(taken.out.diagnostics));
  taken.out.truncated = pass.truncated;
  return pass.truncated;
}

using SpeculativePass = std::expected<FilePass, core::EffectFailed>;

// The candidate text a speculative pass holds.
std::uint64_t held_text_bytes(const SpeculativePass& pass) {
  std::uint64_t bytes = 0;
  if (pass) {
    for (const core::MutationCandidate& c : pass->candidates) {
      bytes += c.original.size() + c.replacement.size();
    }
  }
  return bytes;
}

// The speculative passes of the plan-time pass: at most `k_window` files
// past the one being taken are analysed or held at a time, and none more is
// started while the finished ones not yet taken hold more than
// `k_held_text_limit` bytes of candidate text. So memory stays in proportion
// to the window, not to the project, and a pass that stops early
// (truncation, failure) leaves the later files unread. Tasks are launched
// only from the taking thread; the destructor waits for every launched task,
// since each refers to this object.
class Lookahead {
 public:
  static constexpr std::size_t k_window = 32;
  static constexpr std::uint64_t k_held_text_limit = 256ULL * 1024 * 1024;

  Lookahead(const AnalysisJob& job, int root_fd, const discovery::ExceptionHierarchySummary* hierarchy,
            const discovery::AnalysisCancellation& cancel)
      : job_(job), root_fd_(root_fd), hierarchy_(hierarchy), cancel_(cancel) {
    if (job.run_elsewhere && job.files.size() > 1) {
      results_.resize(job.files.size());
      launch_through(k_window, true);
    }
  }
  Lookahead(const Lookahead&) = delete;
  Lookahead& operator=(const Lookahead&) = delete;
  ~Lookahead() {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
  }

  // The speculative pass of file `i` (files are taken in ascending order),
  // waiting for it; none without a way to run work elsewhere.
  [[nodiscard]] std::optional<SpeculativePass> take(std::size_t i) {
    if (results_.empty()) {
      return std::nullopt;
    }
    launch_through(i + 1, false);
    launch_through(i + 1 + k_window, true);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return results_[i].has_value(); });
    std::optional<SpeculativePass> out = std::move(results_[i]);
    results_[i].reset();
    held_bytes_ -= held_text_bytes(*out);
    return out;
  }

 private:
  // Launches the files before `end` not launched yet; `within_limit`: only
  // while the held text stays within its limit.
  void launch_through(std::size_t end, bool within_limit) {
    end = std::min(end, results_.size());
    for (; launched_ < end; ++launched_) {
      {
        const std::lock_guard lock(mutex_);
        if (within_limit && held_bytes_ > k_held_text_limit) {
          return;
        }
        ++running_;
      }
      try {
        post(launched_);
      } catch (...) {
        const std::lock_guard lock(mutex_);
        --running_;
        throw;
      }
    }
  }

  void post(std::size_t i) {
    job_.run_elsewhere([this, i] {
      SpeculativePass pass =
          analyze_one_file(root_fd_, job_.files[i], job_, hierarchy_, job_.max_candidates, 1, cancel_);
      const std::uint64_t bytes = held_text_bytes(pass);
      const std::lock_guard lock(mutex_);
      held_bytes_ += bytes;
      results_[i].emplace(std::move(pass));
      --running_;
      done_.notify_all();
    });
  }

  const AnalysisJob& job_;
  int root_fd_;
  const discovery::ExceptionHierarchySummary* hierarchy_;
  const discovery::AnalysisCancellation& cancel_;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::optional<SpeculativePass>> results_;  // empty: nothing runs elsewhere
  std::size_t launched_ = 0;                             // only the taking thread touches it
  std::size_t running_ = 0;
  std::uint64_t held_bytes_ = 0;  // the text of the finished passes not taken yet
};

}  // namespace

std::expected<SourceAnalysis, core::EffectFailed> analyze_all_sources(const AnalysisJob& job,
                                                                      const discovery::AnalysisCancellation& cancel) {
  const core::EffectId id{};
  if (cancel.cancelled()) {
    return std::unexpected(analyzer_cancelled(id));
  }
  auto root = platform::open_directory(job.root);
  if (!root) {
    return std::unexpected(source_read_failure(id, {SourceReadError::Kind::failed, root.error().message}));
  }
  ZORBEK_TRY_ASSIGN(const SharedSummary hierarchy, prepare_hierarchy(job.hierarchy_request, id, cancel));
  // With a way to run work elsewhere, the files ahead of the one being taken
  // are analysed side by side with the whole budget; the files are taken in
  // order, and a file whose speculative pass could differ from the one-thread
  // pass (a failure, a truncation, more candidates than the budget left) is
  // analysed again here with the exact budget. So the result is the
  // one-thread result.
  Lookahead ahead(job, root->get(), hierarchy.get(), cancel);
  TakenFiles out;
  for (std::size_t i = 0; i < job.files.size(); ++i) {
    const std::uint64_t accepted = out.accepted;
    const std::uint64_t budget = remaining_budget(job.max_candidates, accepted);
    std::optional<std::expected<FilePass, core::EffectFailed>> guess = ahead.take(i);
    if (guess && *guess && !(*guess)->truncated && (*guess)->candidates.size() <= budget) {
      // Renumbered, a record's size can change with its sequence's digits:
      // measured again, and any refusal left to the exact pass below.
      bool fits = true;
      for (core::MutationCandidate& c : (*guess)->candidates) {
        const std::uint64_t measured = c.sequence;
        c.sequence += accepted;
        // The sequence enters the record as decimal digits: with as many
        // digits as when it was measured, the record has the same size.
        fits = fits && (decimal_digits(c.sequence) == decimal_digits(measured) ||
                        core::candidate_spool_record_fits(c).has_value());
      }
      if (fits) {
        if (take_file(out, std::move(**guess))) {
          break;
        }
        continue;
      }
    }
    guess.reset();
    ZORBEK_TRY_ASSIGN(FilePass pass,
                      analyze_one_file(root->get(), job.files[i], job, hierarchy.get(), budget, accepted + 1, cancel));
    if (take_file(out, std::move(pass))) {
      break;
    }
  }
  return std::move(out.out);
}

// What an invalid_syntax warning says: the parser's first error, and the
// line it stands on (the warning's location names the file).
static void describe_invalid_syntax(discovery::AnalyzerDiagnostic& d, std::string_view text) {
  const python::ParseResult parsed = python::parse_module(text);
  if (parsed.syntax_errors.empty()) {
    d.message = "invalid syntax";
    return;
  }
  const python::SyntaxError& error = parsed.syntax_errors.front();
  const std::string_view before = text.substr(0, std::min<std::size_t>(error.offset, text.size()));
  d.line = static_cast<std::uint32_t>(1 + std::count(before.begin(), before.end(), '\n'));
  d.message = error.message;
}

std::expected<SpoolFileResult, core::EffectFailed> analyze_sources_to_spool(
    SpoolFileJob job, const discovery::AnalysisCancellation& cancel) {
  const core::EffectId id = job.effect_id;
  ZORBEK_TRY_ASSIGN(std::unique_ptr<AnalysisSource> source,
                    decode_analysis_source(std::move(job.bytes), job.file.path, id));
  ZORBEK_TRY_ASSIGN(const SharedSummary hierarchy, prepare_hierarchy(job.hierarchy_request, id, cancel));
  const auto request = file_analysis_request(job.file, job.operators, job.max_candidates, job.drop_in_excluded_spans);
  auto analysis = discovery::discover_file_candidates(request, source->text(), cancel, hierarchy.get());
  if (!analysis) {
    return std::unexpected(discovery_failure(id, job.file.path, analysis.error()));
  }
  for (const discovery::DiscoveredCandidate& found : analysis->candidates) {
    if (cancel.cancelled()) {
      return std::unexpected(analyzer_cancelled(id));
    }
    if (job.writer.record_count() == std::numeric_limits<std::uint64_t>::max()) {
      return std::unexpected(core::effect_failed_other(id, k_code_candidate, k_sequence_overflow_message));
    }
    ZORBEK_TRY_ASSIGN(core::MutationCandidate candidate,
                      finalize_candidate(*source, found, job.writer.record_count() + 1, id));
    if (auto appended = candidate_spool_append(job.writer, candidate); !appended) {
      // The size is measured before anything is written: the spool is as it was.
      if (!record_too_large(appended.error())) {
        return std::unexpected(store_failure(id, candidate, appended.error()));
      }
      analysis->diagnostics.push_back(oversized_candidate_diagnostic(candidate, appended.error()));
    }
  }
  if (cancel.cancelled()) {
    return std::unexpected(analyzer_cancelled(id));
  }
  SpoolFileResult result;
  result.effect_id = id;
  result.truncated = analysis->truncated;
  for (discovery::AnalyzerDiagnostic& d : analysis->diagnostics) {
    if (d.code == discovery::PlanDiagnosticCode::invalid_syntax && !d.message) {
      describe_invalid_syntax(d, source->text());
    }
    result.diagnostics.push_back(
        plan::plan_diagnostic_from_analyzer(plan::AnalyzerDiagnostic{.path = std::move(d.path),
                                                                     .message = std::move(d.message),
                                                                     .line = d.line,
                                                                     .column = d.column,
                                                                     .code = d.code}));
  }
  if (job.last || analysis->truncated) {
    auto finished = candidate_spool_finish(std::move(job.writer));
    if (!finished) {
      return std::unexpected(
          core::effect_failed_other_owned(id, k_code_store, candidate_spool_error_text(finished.error())));
    }
    result.finished = std::move(*finished);
  } else {
    result.writer.emplace(std::move(job.writer));
  }
  return result;
}

}  // namespace zorbek::cli::analysis
