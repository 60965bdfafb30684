#pragma once
// Byte offsets to lines and columns. Lines are 1-based; a column counts the
// characters (Unicode scalar values) between the line start and the offset,
// 0-based, and a byte-order mark at the start of a file counts as none.
// Offsets are 32-bit, so texts are limited to 4294967295 bytes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace zorbek::core {

inline constexpr std::uint64_t k_max_indexed_length = 4294967295ULL;

// Ascending offsets at which lines begin; the first entry is always 0.
using LineStarts = std::vector<std::uint32_t>;

// The index of one decoded (valid UTF-8) text.
struct SourceLineIndex {
  LineStarts line_starts;
  // One pair per character of two or more bytes, in text order: the offset
  // just after it, and the running total of extra bytes up to and including it.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> multibyte;
  std::uint32_t length = 0;
  bool starts_with_bom = false;
  bool operator==(const SourceLineIndex&) const = default;
};

// The text is longer than 4294967295 bytes.
struct TextTooLarge {
  bool operator==(const TextTooLarge&) const = default;
};

struct LineColumn {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  bool operator==(const LineColumn&) const = default;
};

// "\n", "\r\n" and a lone "\r" each end a line.
[[nodiscard]] std::expected<LineStarts, TextTooLarge> source_line_starts(std::string_view text);

[[nodiscard]] std::expected<SourceLineIndex, TextTooLarge> build_source_line_index(std::string_view text);

// nullopt beyond the end or strictly inside a multi-byte character; the
// offset equal to the length has an answer.
std::optional<LineColumn> source_line_column(const SourceLineIndex& index, std::uint64_t offset);

// Columns counted in bytes, for texts where one byte is one character.
std::optional<LineColumn> line_starts_column(const LineStarts& starts, std::uint64_t offset);

}  // namespace zorbek::core
