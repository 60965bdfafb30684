#pragma once
// Test helpers over a parsed tree: iterative walks that list the nodes
// CPython's `ast` also has, and check the range invariants of a parse.

#include <string>
#include <string_view>
#include <vector>

#include "python/parse.hpp"

namespace zorbek::python::testing {

struct NodeEntry {
  std::string kind;
  std::uint32_t start;
  std::uint32_t end;
  friend auto operator<=>(const NodeEntry&, const NodeEntry&) = default;
};

// The statements, expressions, patterns, parameters, keywords, aliases and
// except handlers of the tree (the kinds with positions in CPython's `ast`),
// as "Kind start end" entries, sorted.
std::vector<NodeEntry> comparable_nodes(const Module& module);

// Checks every invariant a successful parse promises: tokens in order, not
// overlapping, on character boundaries, within the text; every node range
// within the text, on character boundaries, end >= start, inside its parent's
// range. Returns the first violation, or an empty text.
std::string check_invariants(std::string_view text, const ParseResult& result);

// Nodes in the tree (for depth and size checks).
std::size_t max_depth(const Module& module);

}  // namespace zorbek::python::testing
