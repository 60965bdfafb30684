/*
 * Turns one Python source into an ordered, capped list of mutation candidates with diagnostics.
 * The exception hierarchy is settled first, then the source is parsed and indexed, and three
 * passes follow: tokens, syntax tree, flow. Each pass yields one sorted list, and the lists are
 * merged in that order, so an earlier pass wins ties and repetitions. The passes share one set of
 * inputs, including a single text budget that is read again once they are done. Cancellation is
 * checked between the steps and ends the call with a failure, while skipped work and limits
 * reached become diagnostics on a successful result.
 */
#include "discovery/discover_file.hpp"

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "discovery/candidate_collector.hpp"
#include "discovery/enum_members.hpp"
#include "discovery/exception_resolution.hpp"
#include "discovery/fact_index.hpp"
#include "discovery/flow_pass.hpp"
#include "discovery/hierarchy_prepare.hpp"
#include "discovery/import_facts.hpp"
#include "discovery/list_ops.hpp"
#include "discovery/optional_keywords.hpp"
#include "discovery/parse_module.hpp"
#include "discovery/removal_facts.hpp"
#include "discovery/token_pass.hpp"
#include "util/fatal.hpp"
#include "util/hash.hpp"

namespace zorbek::discovery {

namespace {

// The facts that only some operators read, each built only when one of them
// is enabled and empty otherwise.
struct OptionalFacts {
  OptionalKeywordFacts optional_keywords;
  RemovalFacts removal;
  // Its `skipped` list is taken out separately before the rest goes to the collector, because it
  // feeds diagnostics rather than candidates.
  EnumFacts enums;
  StdlibConversionFacts stdlib_conversion;
  ImportFacts operator_imports;
};

// True when the request enables at least one of `ops`.
bool any_enabled(const FileAnalysisRequest& request, std::initializer_list<core::MutationOperator> ops) {
  return std::ranges::any_of(
      ops, [&](core::MutationOperator op) { return core::operator_set_contains(request.operators, op); });
}

// Nothing when a pass was cancelled.
std::optional<OptionalFacts> collect_optional_facts(const FileAnalysisRequest& request,
                                                    python::Nodes<const python::Stmt> body, std::string_view source,
                                                    const AnalysisCancellation& cancel) {
  using Op = core::MutationOperator;
  // Members start empty and stay so when their operators are disabled. Each step below treats an
  // empty optional as cancellation and drops everything built so far, so the caller never sees a
  // half-filled set of facts.
  OptionalFacts out;
  if (any_enabled(request, {Op::optional_keyword_delete})) {
    std::optional<OptionalKeywordFacts> built = collect_optional_keyword_facts(body, cancel);
    if (!built) {
      return std::nullopt;
    }
    out.optional_keywords = std::move(*built);
  }
  // An operator that consults the removal facts has to be in this list. container_element_delete,
  // for instance, looks up `type_alias_values`; if it were missing here and enabled alone, that
  // set would be empty and displays inside type aliases would yield candidates.
  if (any_enabled(request, {Op::string_literal_empty, Op::string_segment_empty, Op::optional_keyword_delete,
                            Op::conversion_call_remove, Op::stdlib_conversion_call_remove, Op::method_call_remove,
                            Op::container_element_delete})) {
    std::optional<RemovalFacts> built = collect_removal_facts(body, cancel);
    if (!built) {
      return std::nullopt;
    }
    out.removal = std::move(*built);
  }
  if (any_enabled(request, {Op::enum_member_replace})) {
    std::optional<EnumFacts> built = collect_enum_facts(body, source, cancel);
    if (!built) {
      return std::nullopt;
    }
    out.enums = std::move(*built);
  }
  if (any_enabled(request, {Op::stdlib_conversion_call_remove})) {
    std::optional<StdlibConversionFacts> built = collect_stdlib_conversion_facts(body, cancel);
    if (!built) {
      return std::nullopt;
    }
    out.stdlib_conversion = std::move(*built);
  }
  if (any_enabled(request, {Op::operator_function})) {
    std::optional<ImportFacts> built = collect_module_import_facts(body, cancel, k_operator_modules);
    if (!built) {
      return std::nullopt;
    }
    out.operator_imports = std::move(*built);
  }
  return out;
}

// "candidate text budget of 256 MiB reached; ...": the budget in MiB when
// it is a whole number of them, in bytes otherwise.
std::string text_budget_message(std::uint64_t budget) {
  // 268435456 divides evenly and reads "256 MiB"; 1500000 does not and reads "1500000 bytes". Zero
  // also divides evenly, so it is excluded by hand and reads "0 bytes".
  constexpr std::uint64_t k_mib = 1024ULL * 1024;
  const std::string amount =
      budget % k_mib == 0 && budget != 0 ? fmt::format("{} MiB", budget / k_mib) : fmt::format("{} bytes", budget);
  return fmt::format("candidate text budget of {} reached; the file's later candidates were not analysed", amount);
}

// "flow analysis of function C.m passed ...", "... of class C ...", "... of
// the module ...".
std::string flow_budget_message(const FlowBudgetSkip& skip) {
  std::string body;
  switch (skip.kind) {
    case FlowScopeKind::module: body = "the module"; break;
    case FlowScopeKind::class_body: body = "class " + skip.scope; break;
    case FlowScopeKind::function: body = "function " + skip.scope; break;
  }
  return fmt::format(
      "flow analysis of {} passed its budget of {} statement visits; its type-annotation candidates were skipped", body,
      skip.budget);
}

}  // namespace

// Works run by run, a run being the unplaced candidates that share the smallest span start and
// operator name. Each list must already be sorted by `placed_before`, otherwise a run would be
// found in pieces and repetitions between the pieces would survive.
std::vector<DiscoveredCandidate> merge_pass_lists(std::vector<CandidateHeap::Sorted>& lists) {
  std::size_t total = 0;
  for (const CandidateHeap::Sorted& list : lists) {
    total += list.candidates.size();
  }
  std::vector<DiscoveredCandidate> merged;
  merged.reserve(total);
  // next[k] is the first candidate of lists[k] not yet placed. Those before it have been moved
  // from or dropped and must not be read again.
  std::vector<std::size_t> next(lists.size(), 0);
  std::vector<DiscoveredCandidate*> run;  // the candidates placed equal to the smallest head, list by list
  for (;;) {
    const DiscoveredCandidate* first = nullptr;
    for (std::size_t k = 0; k < lists.size(); ++k) {
      if (next[k] < lists[k].candidates.size()) {
        const DiscoveredCandidate& head = lists[k].candidates[next[k]];
        // On a tie the earlier list's head stays, but either would do: only the span start and
        // operator name are read from it, and those are equal.
        if (first == nullptr || placed_before(head, *first)) {
          first = &head;
        }
      }
    }
    // No list has a head left, so everything has been placed.
    if (first == nullptr) {
      return merged;
    }
    const std::uint64_t run_start = first->span.start;
    const std::string_view run_operator = first->operator_name;  // `first` stays in place meanwhile
    const auto in_run = [&](const DiscoveredCandidate& c) {
      return c.span.start == run_start && c.operator_name == run_operator;
    };
    run.clear();
    std::size_t lists_in_run = 0;
    for (std::size_t k = 0; k < lists.size(); ++k) {
      // Takes the whole run from this list before looking at the next. With heads at (10, "a") in
      // lists 0 and 2 and (12, "a") in list 1, the run holds list 0's candidates, then list 2's,
      // and list 1 does not advance. The pointers stay valid because the lists are never resized
      // here.
      std::vector<DiscoveredCandidate>& list = lists[k].candidates;
      const std::size_t from = next[k];
      std::size_t to = from;
      while (to < list.size() && in_run(list[to])) {
        run.push_back(&list[to]);
        ++to;
      }
      lists_in_run += from == to ? 0 : 1;
      next[k] = to;
    }
    // A heap never holds two candidates with one key, so repetitions can
    // only come from different lists.
    if (lists_in_run > 1) {
      // Looking within one run is enough: equal keys imply equal span start and operator name, so
      // two repetitions always land in the same run. The run's list-by-list order is what makes
      // the earlier pass's candidate the one to keep.
      dedup_candidates(run);
    }
    for (DiscoveredCandidate* c : run) {
      // Only the candidates are moved out; each list's `overflowed` flag is left intact for the
      // caller to read after the merge.
      merged.push_back(std::move(*c));
    }
  }
}

FileAnalysis invalid_syntax_analysis(std::string_view path) {
  FileAnalysis analysis;
  analysis.diagnostics.push_back(AnalyzerDiagnostic{std::string(path), std::nullopt, std::nullopt, std::nullopt,
                                                    PlanDiagnosticCode::invalid_syntax});
  return analysis;
}

std::expected<FileAnalysis, ExceptionHierarchyError> discover_file_candidates(
    const FileAnalysisRequest& request, std::string_view source, const AnalysisCancellation& cancel,
    const ExceptionHierarchySummary* prepared_hierarchy) {
  if (cancel.cancelled()) {
    return analysis_cancelled_failure();
  }
  // The exception hierarchy: a prepared one must have indexed this very
  // text; without one, exception_hierarchy gets a hierarchy of this file
  // alone, which resolves nothing across modules.
  const bool hierarchy_enabled =
      core::operator_set_contains(request.operators, core::MutationOperator::exception_hierarchy);
  // Stays null when exception_hierarchy is disabled, which is what later skips the resolution of
  // exception types.
  const ExceptionHierarchySummary* hierarchy = nullptr;
  // Declared out here because `hierarchy` may point into it until the syntax-tree pass has
  // finished.
  std::optional<ExceptionHierarchySummary> one_file;
  if (prepared_hierarchy != nullptr) {
    // The digest is compared even when exception_hierarchy is disabled. A path the hierarchy did
    // not index passes without a comparison.
    if (const auto indexed = prepared_hierarchy->source_digests.find(request.path);
        indexed != prepared_hierarchy->source_digests.end() && indexed->second != util::blake3(source)) {
      return AnalysisFailure(ExceptionHierarchyError{ExceptionHierarchyError::Kind::HierarchySourceChanged, 0});
    }
    if (hierarchy_enabled) {
      hierarchy = prepared_hierarchy;
    }
  } else if (hierarchy_enabled) {
    auto built =
        prepare_file_exception_hierarchy({HierarchyInput{request.path, std::string(source)}}, {ModulePath()}, cancel);
    if (!built) {
      return AnalysisFailure(built.error());
    }
    one_file.emplace(std::move(*built));
    hierarchy = &*one_file;
  }

  ModuleParseResult parsed = parse_python_module(source, cancel);
  if (!parsed) {
    // Only invalid syntax becomes a successful analysis with a diagnostic; any other parse failure
    // is handed on as the call's error.
    if (parsed.error().kind == ModuleParseError::Kind::InvalidSyntax) {
      return invalid_syntax_analysis(request.path);
    }
    return AnalysisFailure(parsed.error().analysis);
  }
  const python::Nodes<const python::Stmt> body = parsed->module->body;

  const FactIndex facts = build_fact_index(body, parsed->tokens, source);
  // The index builder's return type has no way to report cancellation, so the flag is read here
  // before the facts are used.
  if (cancel.cancelled()) {
    return analysis_cancelled_failure();
  }
  std::expected<core::SourceLineIndex, core::TextTooLarge> lines = core::build_source_line_index(source);
  // The caller promises a source shorter than 4 GiB, so this is a broken precondition and not an
  // error to return.
  if (!lines) {
    util::fatal_internal("a source handed to discovery has offsets beyond 32 bits");
  }
  CandidateTextBudget budget(request.candidate_text_budget);
  CandidateInputs inputs{request, source, *lines, budget};
  // One copy of the source for the originals of every candidate, which
  // outlive the caller's text.
  inputs.shared_source = std::make_shared<const std::string>(source);
  const std::uint64_t capacity = candidate_heap_capacity(request.max_candidates);

  // The order of the pushes below is part of the result: token, syntax tree, flow. Swapping them
  // changes which candidate wins a tie or a repetition.
  std::vector<CandidateHeap::Sorted> lists;
  {
    // Each heap lives in its own block, so it is gone before the next pass starts and only the
    // sorted list remains.
    CandidateHeap heap(capacity);
    if (!run_token_pass(facts, inputs, cancel, heap) || cancel.cancelled()) {
      return analysis_cancelled_failure();
    }
    lists.push_back(std::move(heap).sort());
  }

  // The optional fact passes run here, each only when one of its operators
  // is enabled, in this order: optional-keyword facts, removal facts, enum
  // facts, stdlib conversion facts, operator import facts. The collector
  // takes them over.
  std::optional<OptionalFacts> optional_facts = collect_optional_facts(request, body, source, cancel);
  if (!optional_facts) {
    return analysis_cancelled_failure();
  }

  std::vector<EnumSkip> enum_skips;
  ExceptionSkipCounts skip_counts;
  {
    CandidateCollector collector(inputs, facts, cancel, CandidateHeap(capacity));
    collector.optional_keyword_facts = std::move(optional_facts->optional_keywords);
    collector.removal_facts = std::move(optional_facts->removal);
    // Must come before the next line, which moves the enum facts, `skipped` included, into the
    // collector. The collector ends with this block, while the skips are reported at the very end.
    enum_skips = std::move(optional_facts->enums.skipped);
    collector.enum_facts = std::move(optional_facts->enums);
    collector.stdlib_conversion_facts = std::move(optional_facts->stdlib_conversion);
    collector.operator_import_facts = std::move(optional_facts->operator_imports);
    for (const python::Stmt* stmt : body) {
      collector.visit_stmt(*stmt);
      // The collector signals a stop through this flag rather than a return value, so it is read
      // after each top-level statement.
      if (collector.stopped) {
        return analysis_cancelled_failure();
      }
    }
    if (hierarchy != nullptr) {
      // Runs while the collector still has its heap, after the statements have been visited;
      // `take_heap` below gives that heap up.
      std::optional<ExceptionSkipCounts> counted =
          resolve_exception_types(*hierarchy, request.path, body, request.max_candidates, cancel, collector);
      if (!counted) {
        return analysis_cancelled_failure();
      }
      skip_counts = std::move(*counted);
    }
    lists.push_back(std::move(collector).take_heap().sort());
  }

  if (cancel.cancelled()) {
    return analysis_cancelled_failure();
  }
  std::vector<FlowBudgetSkip> flow_skips;
  {
    // The flow pass: the annotations with the aliases in force.
    std::optional<FlowCandidates> flow = emit_flow_candidates(body, facts, inputs, cancel);
    if (!flow || cancel.cancelled()) {
      return analysis_cancelled_failure();
    }
    lists.push_back(std::move(flow->sorted));
    flow_skips = std::move(flow->budget_skips);
  }

  FileAnalysis analysis;
  analysis.candidates = merge_pass_lists(lists);
  // Computed before the resize, which would hide the excess. With a limit of 100, 130 merged
  // candidates count as truncated and are cut to the first 100 in placement order. If a list
  // overflowed but dropping repetitions left only 90, the result is still truncated, since
  // candidates were already lost.
  analysis.truncated = analysis.candidates.size() > request.max_candidates ||
                       std::ranges::any_of(lists, &CandidateHeap::Sorted::overflowed);
  if (analysis.candidates.size() > request.max_candidates) {
    analysis.candidates.resize(request.max_candidates);
  }
  if (analysis.truncated) {
    analysis.diagnostics.push_back(AnalyzerDiagnostic{request.path, std::nullopt, std::nullopt, std::nullopt,
                                                      PlanDiagnosticCode::candidate_limit});
  }
  // Independent of `truncated`: a spent text budget does not set that flag by itself.
  if (budget.exhausted()) {
    // Only this file's candidates end here: the pass goes on with the next.
    analysis.diagnostics.push_back(AnalyzerDiagnostic{request.path, text_budget_message(request.candidate_text_budget),
                                                      std::nullopt, std::nullopt,
                                                      PlanDiagnosticCode::candidate_text_budget});
  }
  if (!skip_counts.empty()) {
    // All reasons share one diagnostic, placed at the earliest skip. Starting from the largest
    // value lets the first entry replace it: first starts of 420 and 97 give the position of 97.
    // The map is not empty here, so the maximum is never taken for a real offset without an entry.
    std::uint32_t first = std::numeric_limits<std::uint32_t>::max();
    for (const auto& [reason, entry] : skip_counts) {
      first = std::min(first, entry.first_start);
    }
    const core::LineColumn at = line_column_at(*lines, first);
    analysis.diagnostics.push_back(AnalyzerDiagnostic{request.path, exception_skip_message(skip_counts), at.line,
                                                      at.column, PlanDiagnosticCode::exception_hierarchy_skipped});
  }
  // One diagnostic per skipped enum. The loop variable is not const because the message is moved
  // out of it.
  for (EnumSkip& skip : enum_skips) {
    const core::LineColumn at = line_column_at(*lines, skip.start);
    analysis.diagnostics.push_back(AnalyzerDiagnostic{request.path, std::move(skip.message), at.line, at.column,
                                                      PlanDiagnosticCode::enum_definition_skipped});
  }
  // These come last: diagnostics are grouped by kind, not sorted by their position in the source.
  for (const FlowBudgetSkip& skip : flow_skips) {
    const core::LineColumn at = line_column_at(*lines, skip.start);
    analysis.diagnostics.push_back(AnalyzerDiagnostic{request.path, flow_budget_message(skip), at.line, at.column,
                                                      PlanDiagnosticCode::flow_analysis_budget});
  }
  return analysis;
}

}  // namespace zorbek::discovery
