#pragma once
// What a run targets: the project root, source roots, whole files, inclusive
// line ranges, symbols, the Git-changed-lines restriction and the include and
// exclude patterns of the workspace copy. Plain data, fields in declared order
// (the key order of the JSON form); lists keep what they were given.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorbek::core {

// One selected range of lines, inclusive, 1-based. Meaningful only when
// 1 <= start <= end; target resolution refuses any other range.
struct LineRange {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const LineRange&) const = default;
};

// One target file. Empty `line_ranges` (sorted, merged) means every line;
// empty `symbols` (sorted, unique) means no symbol restriction.
struct ResolvedTarget {
  std::string path;
  std::vector<LineRange> line_ranges;
  std::vector<std::string> symbols;
  friend bool operator==(const ResolvedTarget&, const ResolvedTarget&) = default;
};

struct LineSelection {
  std::string path;  // absolute, or relative to the selection root
  LineRange range;
  bool operator==(const LineSelection&) const = default;
};

struct SymbolSelection {
  std::string module;    // dotted module name
  std::string qualname;  // dotted qualified name inside the module
  bool operator==(const SymbolSelection&) const = default;
};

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
  bool operator==(const Selection&) const = default;
};

}  // namespace zorbek::core
