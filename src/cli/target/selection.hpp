#pragma once
// What a run targets: the selection records carried by the normalized run
// configuration, plan manifests and run reports. Paths are kept exactly as
// they were given; lists keep order and duplicates.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorbek::cli::target {

// An inclusive range of 1-based lines. Target resolution accepts it only
// when 1 <= start <= end; reading checks types alone.
struct LineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const LineRange&, const LineRange&) = default;
};

// Lines selected in one file (absolute or relative to the root).
struct LineSelection {
  std::string path;
  LineRange range;
  friend bool operator==(const LineSelection&, const LineSelection&) = default;
};

// A definition selected by dotted module name and dotted qualified name.
struct SymbolSelection {
  std::string module;
  std::string qualname;
  friend bool operator==(const SymbolSelection&, const SymbolSelection&) = default;
};

// The whole target of a run, fields in their serialized order.
struct Selection {
  std::string root;
  std::vector<std::string> sources;
  std::vector<std::string> files;
  std::vector<LineSelection> lines;
  std::vector<SymbolSelection> symbols;
  bool changed = false;
  std::uint32_t changed_context = 0;
  std::optional<std::string> diff_base;
  std::vector<std::string> includes;
  std::vector<std::string> excludes;
  friend bool operator==(const Selection&, const Selection&) = default;
};

// The record form used in messages: "LineRange { start: 7, end: 3 }".
[[nodiscard]] std::string line_range_record_text(const LineRange& range);

}  // namespace zorbek::cli::target
