/*
 * Turns byte offsets into line and column by binary search over tables built in one pass per
 * table. Line starts give the line, and running totals of the extra bytes in multibyte characters
 * turn a byte distance into a character count. A caller builds the index once from valid UTF-8 and
 * then queries it without the text.
 */
#include "core/line_index.hpp"

#include <algorithm>

namespace zorbek::core {
namespace {

// The running total of extra bytes of the last multibyte pair whose end is at most x.
std::uint32_t extra_before(const SourceLineIndex& index, std::uint64_t x) {
  auto it = std::upper_bound(index.multibyte.begin(), index.multibyte.end(), x,
                             [](std::uint64_t v, const auto& pair) { return v < pair.first; });
  return it == index.multibyte.begin() ? 0 : std::prev(it)->second;
}

// Line number (1-based) and start of the line holding `offset`.
std::pair<std::uint32_t, std::uint32_t> locate_line(const LineStarts& starts, std::uint64_t offset) {
  // The search finds the first start beyond the offset, so its position is already the 1-based
  // line number. Stepping back is valid only because the first entry is 0.
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  const auto line = static_cast<std::uint32_t>(it - starts.begin());
  return {line, *std::prev(it)};
}

}  // namespace

std::expected<LineStarts, TextTooLarge> source_line_starts(std::string_view text) {
  if (text.size() > k_max_indexed_length) {
    return std::unexpected(TextTooLarge{});
  }
  LineStarts starts{0};
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      starts.push_back(static_cast<std::uint32_t>(i + 1));
    } else if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') {
        // Skips the "\n" of a "\r\n" pair, which would otherwise count as a second line end.
        ++i;
      }
      starts.push_back(static_cast<std::uint32_t>(i + 1));
    }
  }
  return starts;
}

std::expected<SourceLineIndex, TextTooLarge> build_source_line_index(std::string_view text) {
  SourceLineIndex index;
  auto starts = source_line_starts(text);
  if (!starts) {
    return std::unexpected(starts.error());
  }
  index.line_starts = std::move(*starts);
  std::uint32_t total = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the length, which holds only for valid UTF-8.
    const std::uint32_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    i += len;
    if (len > 1) {
      total += len - 1;
      index.multibyte.emplace_back(static_cast<std::uint32_t>(std::min(i, text.size())), total);
    }
  }
  index.length = static_cast<std::uint32_t>(text.size());
  index.starts_with_bom = text.size() > 2 && text.starts_with("\xEF\xBB\xBF");
  return index;
}

std::optional<LineColumn> source_line_column(const SourceLineIndex& index, std::uint64_t offset) {
  if (offset > index.length) {
    return std::nullopt;
  }
  // Inside a multi-byte character?
  auto it = std::upper_bound(index.multibyte.begin(), index.multibyte.end(), offset,
                             [](std::uint64_t v, const auto& pair) { return v < pair.first; });
  if (it != index.multibyte.end()) {
    const std::uint32_t previous_total = it == index.multibyte.begin() ? 0 : std::prev(it)->second;
    const std::uint32_t extra = it->second - previous_total;
    // The character's first byte: its end less its length, which is extra + 1. For "é" at bytes 1
    // and 2 the pair ends at 3 with extra 1, so it starts at 1 and offset 2 gets no answer.
    const std::uint64_t start = it->first - extra - 1;
    if (start < offset) {
      return std::nullopt;
    }
  }
  const auto [line, line_start] = locate_line(index.line_starts, offset);
  // The mark's three bytes count as one character after the extra bytes are taken off, so one more
  // goes. Offset 0 is exempt, as the subtraction would wrap below zero.
  const std::uint64_t bom = line_start == 0 && offset >= 3 && index.starts_with_bom ? 1 : 0;
  // In "aé", offset 3 gives 3 - 1 = 2.
  const std::uint64_t column =
      (offset - line_start) - (extra_before(index, offset) - extra_before(index, line_start)) - bom;
  return LineColumn{line, static_cast<std::uint32_t>(column)};
}

std::optional<LineColumn> line_starts_column(const LineStarts& starts, std::uint64_t offset) {
  if (offset > k_max_indexed_length || starts.empty()) {
    return std::nullopt;
  }
  // The text's length is not known here, so an offset past its end is counted from the last line's
  // start.
  const auto [line, line_start] = locate_line(starts, offset);
  return LineColumn{line, static_cast<std::uint32_t>(offset - line_start)};
}

}  // namespace zorbek::core
