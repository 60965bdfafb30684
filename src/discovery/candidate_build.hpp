#pragma once
// Building candidates: the request's filters (enabled operators, line ranges,
// symbol selectors), the file's budget of candidate text, and the small
// source operations the emitters share (span text, edited call text, line and
// column, the `__name__` test). `build_candidate` is the only constructor of
// a `DiscoveredCandidate`; every pass goes through it.

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/line_index.hpp"
#include "core/operators.hpp"
#include "discovery/discovered_candidate.hpp"
#include "discovery/file_analysis.hpp"
#include "discovery/span_set.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

// The file's budget of candidate text (`k_candidate_text_budget`).
class CandidateTextBudget {
 public:
  explicit CandidateTextBudget(std::uint64_t bytes = k_candidate_text_budget) noexcept : left_(bytes) {}

  // Takes `bytes` from the budget; false (and exhausted from now on) when
  // they do not fit. An exhausted budget accepts nothing more.
  [[nodiscard]] bool charge(std::uint64_t bytes) noexcept {
    if (exhausted_ || bytes > left_) {
      exhausted_ = true;
      return false;
    }
    left_ -= bytes;
    return true;
  }
  // Emitters that build many long texts test this first and stop building.
  [[nodiscard]] bool exhausted() const noexcept { return exhausted_; }

 private:
  std::uint64_t left_;
  bool exhausted_ = false;
};

[[nodiscard]] inline std::bitset<core::k_operator_count> enabled_operator_bits(const core::OperatorSet& ops) {
  std::bitset<core::k_operator_count> bits;
  for (const core::MutationOperator op : ops) {
    if (static_cast<std::size_t>(op) < core::k_operator_count) {
      bits.set(static_cast<std::size_t>(op));
    }
  }
  return bits;
}

// What every candidate of one file is built against. All borrowed; the
// budget is shared by every pass of the file.
struct CandidateInputs {
  const FileAnalysisRequest& request;
  std::string_view source;
  const core::SourceLineIndex& lines;
  CandidateTextBudget& budget;
  // The request's operators as bits, for the test every site makes.
  std::bitset<core::k_operator_count> enabled_bits = enabled_operator_bits(request.operators);
  // A copy of `source` that every original shares; without one each
  // candidate copies its original.
  std::shared_ptr<const std::string> shared_source = nullptr;

  [[nodiscard]] bool enabled(core::MutationOperator op) const noexcept {
    return enabled_bits.test(static_cast<std::size_t>(op));
  }
};

// The candidate for replacing source[start, end) by `replacement` under `op`,
// or nothing when a filter refuses it: `op` not enabled; an empty span or one
// past the source; an end inside a multi-byte character (dropped silently,
// before any position is computed); no symbol selector matching `symbol`;
// the line outside every line range; or the text budget spent. A site that
// yields nothing reports nothing.
[[nodiscard]] std::optional<DiscoveredCandidate> build_candidate(const CandidateInputs& inputs, std::uint64_t start,
                                                                 std::uint64_t end, CandidateText replacement,
                                                                 core::MutationOperator op,
                                                                 std::optional<std::string> symbol);

// The drop rule of `drop_in_excluded_spans`: set in the request, an operator
// whose name does not begin with "type_", and the whole span inside
// `excluded`.
[[nodiscard]] bool dropped_as_excluded(const FileAnalysisRequest& request, const SpanSet& excluded,
                                       const DiscoveredCandidate& candidate);

// The dotted module name of a root-relative path: "pkg/mod.py" is pkg.mod,
// "pkg/__init__.py" is pkg.
[[nodiscard]] std::string module_name_of_path(std::string_view path);

// Whether a selector "[module:]qualified.name" selects a candidate of the
// file `module` with enclosing `symbol`. The module part matches the module
// or a dotted suffix of it; the name part matches the symbol or a prefix of
// it ending before a "."; a module-level candidate (no symbol) never matches.
[[nodiscard]] bool symbol_selector_matches(std::string_view selector, std::string_view module,
                                           const std::optional<std::string>& symbol);

// Line and column of an offset of a parser node. An offset the index cannot
// place is a fatal internal error.
[[nodiscard]] core::LineColumn line_column_at(const core::SourceLineIndex& lines, std::uint64_t offset);

// source[start, end), or nothing when end < start, end is past the source or
// either end is inside a multi-byte character.
[[nodiscard]] std::optional<std::string_view> span_text(std::string_view source, std::uint64_t start,
                                                        std::uint64_t end);

// One edit of `apply_call_edits`: absolute offsets, the text to put there.
struct CallEdit {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string_view text;
};

// The text of source[start, end) with every edit applied (edits may be given
// in any order; an empty range inserts). Nothing when the span is not a
// valid `span_text`, or an edit starts before the span or reaches past the
// text being edited.
[[nodiscard]] std::optional<std::string> apply_call_edits(std::string_view source, std::uint64_t start,
                                                          std::uint64_t end, std::span<const CallEdit> edits);

// Whether `offset` is 0, the end of `text`, or the first byte of a character.
[[nodiscard]] bool on_char_boundary(std::string_view text, std::uint64_t offset) noexcept;

}  // namespace zorbek::discovery
