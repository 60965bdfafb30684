/*
 * Turns the first non-empty segment of a concatenated string or an f-string into a replacement
 * that empties it. The collector's rule filters the expression, then emit_string_segment_empty
 * walks the parts in source order and returns at the first hit. Whole literals get their
 * replacement from string_segment_span, which keeps neighbouring quotes apart, while a text run
 * that shares its f-string with other elements is simply deleted.
 */
#include "discovery/string_segments.hpp"

#include "discovery/candidate_build.hpp"
#include "discovery/candidate_collector.hpp"
#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

constexpr std::string_view k_empty = "\"\"";
constexpr std::string_view k_empty_fstring = "f\"\"";

bool is_quote(char c) noexcept { return c == '\'' || c == '"'; }

// An empty result has two meanings here, and `cancelled` tells them apart: without it the caller
// goes on to the next part, with it the caller must stop.
std::optional<SegmentCandidate> fstring_part_candidate(const py::FStringPart& part, std::string_view source,
                                                       AnalysisCancellation cancel, bool& cancelled) {
  for (const py::FStringElement* element : part.elements) {
    if (cancel.cancelled()) {
      cancelled = true;
      return std::nullopt;
    }
    const auto* literal = py::as<py::LiteralElement>(element);
    if (literal == nullptr || literal->value.empty()) {
      continue;
    }
    // A lone text run stands for the whole literal, so prefix and quotes are replaced too:
    // `f"abc"` becomes `f""`.
    if (part.elements.size() == 1) {
      return string_segment_span(part.range.start, part.range.end, k_empty_fstring, source);
    }
    // The run lies inside the quotes, so it needs no padding: `f"total: {n}"` becomes `f"{n}"`.
    return SegmentCandidate{literal->range.start, literal->range.end, std::string()};
  }
  return std::nullopt;
}

}  // namespace

SegmentCandidate string_segment_span(std::uint32_t start, std::uint32_t end, std::string_view base,
                                     std::string_view source) {
  // After this check the neighbour lookups below need only compare `start` with 0 and `end` with
  // the source size.
  if (!on_char_boundary(source, start) || !on_char_boundary(source, end) || end < start || end > source.size()) {
    util::fatal_internal("a string segment off character boundaries");
  }
  SegmentCandidate out{start, end, std::string()};
  if (start > 0 && is_quote(source[start - 1])) {
    out.replacement += ' ';
  }
  out.replacement += base;
  if (end < source.size() && is_quote(source[end])) {
    out.replacement += ' ';
  }
  return out;
}

std::optional<SegmentCandidate> emit_string_segment_empty(const py::Expr& expr, std::string_view source,
                                                          AnalysisCancellation cancel) {
  if (const auto* constant = py::as<py::Constant>(&expr)) {
    if (constant->value_kind != py::ConstantKind::Str || constant->parts.size() < 2) {
      return std::nullopt;
    }
    for (const py::Node* node : constant->parts) {
      if (cancel.cancelled()) {
        return std::nullopt;
      }
      const auto* part = py::as<py::StringLiteralPart>(node);
      if (part != nullptr && !part->value.empty()) {
        return string_segment_span(part->range.start, part->range.end, k_empty, source);
      }
    }
    return std::nullopt;
  }
  const auto* joined = py::as<py::JoinedStr>(&expr);
  if (joined == nullptr) {
    return std::nullopt;
  }
  for (const py::Node* node : joined->parts) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
    if (const auto* plain = py::as<py::StringLiteralPart>(node)) {
      if (!plain->value.empty()) {
        return string_segment_span(plain->range.start, plain->range.end, k_empty, source);
      }
    } else if (const auto* part = py::as<py::FStringPart>(node)) {
      bool cancelled = false;
      std::optional<SegmentCandidate> found = fstring_part_candidate(*part, source, cancel, cancelled);
      // On cancellation `found` is empty, so one return serves both cases.
      if (found || cancelled) {
        return found;
      }
    }
  }
  return std::nullopt;
}

void emit_string_segment_candidate(CandidateCollector& collector, const py::Expr& expr) {
  // The exclusion is looked up by the range of the whole expression, not by that of the segment.
  if (collector.in_match_pattern || !collector.enabled(core::MutationOperator::string_segment_empty) ||
      span_set_contains(collector.removal_facts.segment_exclusions, expr.range.start, expr.range.end)) {
    return;
  }
  if (std::optional<SegmentCandidate> found =
          emit_string_segment_empty(expr, collector.inputs().source, collector.cancellation())) {
    collector.emit_candidate(found->start, found->end, std::move(found->replacement),
                             core::MutationOperator::string_segment_empty, expr.range.start);
  }
}

}  // namespace zorbek::discovery
