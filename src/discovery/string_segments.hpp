#pragma once
// The string-segment operator: one segment of a string made of several is
// emptied, either one literal of an implicit concatenation (`"ab" "cd"`) or
// one literal text run of an f-string (`f"total: {n}"`). Only the first
// segment with text is offered. Replacements always use double quotes,
// whatever quotes and prefix the segment was written with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/cancellation.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

class CandidateCollector;

struct SegmentCandidate {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string replacement;
};

// The candidate of `expr`, or nothing for a single literal, an expression
// without a non-empty segment, any other kind of expression, or when
// cancelled.
[[nodiscard]] std::optional<SegmentCandidate> emit_string_segment_empty(const python::Expr& expr,
                                                                        std::string_view source,
                                                                        AnalysisCancellation cancel);

// `base` padded with a space on each side where a quote character touches
// source[start, end), so `"a""b"` becomes `"" "b"`, never `"""b"`.
[[nodiscard]] SegmentCandidate string_segment_span(std::uint32_t start, std::uint32_t end, std::string_view base,
                                                   std::string_view source);

// The collector's rule: outside match patterns and the segment exclusions of
// the removal facts (docstrings, type alias values, interpolations,
// t-strings), with the operator enabled.
void emit_string_segment_candidate(CandidateCollector& collector, const python::Expr& expr);

}  // namespace zorbek::discovery
