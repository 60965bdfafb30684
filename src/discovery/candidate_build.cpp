/*
 * Turns a proposed replacement of a source span into a candidate, or into nothing when a check
 * refuses it. build_candidate runs the checks in order, relying on the boundary test, the position
 * lookup and the selector match, and charges the text budget last. Offsets count bytes of UTF-8
 * source and ends are exclusive.
 */
#include "discovery/candidate_build.hpp"

#include <algorithm>
#include <vector>

#include "util/fatal.hpp"
#include "util/text.hpp"

namespace zorbek::discovery {

// Looks for UTF-8 continuation bytes, which have the bit form 10xxxxxx. In a text of the two bytes
// C3 A9 (one character), offsets 0 and 2 pass, while offset 1 fails because A9 & C0 is 80.
bool on_char_boundary(std::string_view text, std::uint64_t offset) noexcept {
  if (offset == 0 || offset >= text.size()) {
    return offset <= text.size();
  }
  return (static_cast<unsigned char>(text[offset]) & 0xC0U) != 0x80U;
}

std::string module_name_of_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  // The bound includes path.size(), so an empty path still gives one empty part and parts.back()
  // below is valid.
  while (from <= path.size()) {
    const std::size_t slash = path.find('/', from);
    const std::size_t to = slash == std::string_view::npos ? path.size() : slash;
    parts.push_back(path.substr(from, to - from));
    if (slash == std::string_view::npos) {
      break;
    }
    from = slash + 1;
  }
  std::string_view& last = parts.back();
  if (const std::size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    last = last.substr(0, dot);
  }
  if (last == "__init__") {
    // `last` refers to the removed element from here on and must not be read again.
    parts.pop_back();
  }
  return util::join(parts, ".");
}

bool symbol_selector_matches(std::string_view selector, std::string_view module,
                             const std::optional<std::string>& symbol) {
  std::string_view qualified = selector;
  if (const std::size_t colon = selector.rfind(':'); colon != std::string_view::npos) {
    const std::string_view wanted_module = selector.substr(0, colon);
    qualified = selector.substr(colon + 1);
    // The character before the suffix must be a dot: "mod:f" accepts module "pkg.mod" (index 7 - 3
    // - 1 = 3 is the dot) but not "xmod". The size test keeps that index from wrapping.
    const bool module_matches =
        module == wanted_module || (module.size() > wanted_module.size() && module.ends_with(wanted_module) &&
                                    module[module.size() - wanted_module.size() - 1] == '.');
    if (!module_matches) {
      return false;
    }
  }
  if (!symbol) {
    return false;
  }
  const std::string_view s = *symbol;
  // The dot test lets "Run" select "Run" and "Run.go" but not "Runner".
  return s == qualified || (s.size() > qualified.size() && s.starts_with(qualified) && s[qualified.size()] == '.');
}

core::LineColumn line_column_at(const core::SourceLineIndex& lines, std::uint64_t offset) {
  std::optional<core::LineColumn> position = core::source_line_column(lines, offset);
  if (!position) {
    util::fatal_internal("offset has no line and column in its source");
  }
  return *position;
}

std::optional<DiscoveredCandidate> build_candidate(const CandidateInputs& inputs, std::uint64_t start,
                                                   std::uint64_t end, CandidateText replacement,
                                                   core::MutationOperator op, std::optional<std::string> symbol) {
  const FileAnalysisRequest& request = inputs.request;
  if (!inputs.enabled(op)) {
    return std::nullopt;
  }
  if (start >= end || end > inputs.source.size()) {
    return std::nullopt;
  }
  // Before the position: a span inside a multi-byte character has none, and
  // such a span is a site to pass over, not a broken invariant.
  if (!on_char_boundary(inputs.source, start) || !on_char_boundary(inputs.source, end)) {
    return std::nullopt;
  }
  const core::LineColumn position = line_column_at(inputs.lines, start);
  if (!request.symbols.empty()) {
    const std::string module = module_name_of_path(request.path);
    const bool selected = std::ranges::any_of(request.symbols, [&](const std::string& selector) {
      return symbol_selector_matches(selector, module, symbol);
    });
    if (!selected) {
      return std::nullopt;
    }
  }
  if (!request.line_ranges.empty()) {
    const bool in_range = std::ranges::any_of(request.line_ranges, [&](const auto& range) {
      return range.first <= position.line && position.line <= range.second;
    });
    if (!in_range) {
      return std::nullopt;
    }
  }
  const std::string_view original = inputs.source.substr(start, end - start);
  // Charged after the filters above, since a charge that does not fit exhausts the budget for
  // good, and a site they refuse must cost nothing.
  if (!inputs.budget.charge(original.size() + replacement.size())) {
    return std::nullopt;
  }
  DiscoveredCandidate c;
  c.path = request.path;
  // The slice reuses offsets checked against `source`, so shared_source must hold the same bytes.
  c.original = inputs.shared_source != nullptr ? CandidateText::slice(inputs.shared_source, start, end)
                                               : CandidateText(original);
  c.replacement = std::move(replacement);
  c.operator_name = core::operator_name(op);
  c.symbol = std::move(symbol);
  c.span = core::ByteSpan{start, end - start};
  c.line = position.line;
  c.column = position.column;
  return c;
}

bool dropped_as_excluded(const FileAnalysisRequest& request, const SpanSet& excluded,
                         const DiscoveredCandidate& candidate) {
  return request.drop_in_excluded_spans && !candidate.operator_name.starts_with("type_") &&
         span_set_contains(excluded, candidate.span.start, candidate.span.start + candidate.span.length);
}

std::optional<std::string_view> span_text(std::string_view source, std::uint64_t start, std::uint64_t end) {
  if (end < start || end > source.size() || !on_char_boundary(source, start) || !on_char_boundary(source, end)) {
    return std::nullopt;
  }
  return source.substr(start, end - start);
}

std::optional<std::string> apply_call_edits(std::string_view source, std::uint64_t start, std::uint64_t end,
                                            std::span<const CallEdit> edits) {
  std::optional<std::string_view> text = span_text(source, start, end);
  if (!text) {
    return std::nullopt;
  }
  std::string out(*text);
  std::vector<CallEdit> sorted(edits.begin(), edits.end());
  // Edits are applied from the highest start down, so a change of length does not move the offsets
  // of edits still to come. Stability matters for insertions at one offset: the later one goes in
  // first and the earlier one lands before it, which keeps the given order.
  std::ranges::stable_sort(sorted, {}, &CallEdit::start);
  for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) {
    if (it->start < start || it->end < start || it->end < it->start) {
      return std::nullopt;
    }
    const std::uint64_t s = it->start - start;
    const std::uint64_t e = it->end - start;
    if (e > out.size()) {
      return std::nullopt;
    }
    out.replace(s, e - s, it->text);
  }
  return out;
}

}  // namespace zorbek::discovery
