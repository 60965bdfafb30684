/*
 * Walks parsed trees for the tests, either to list nodes, to check ranges or to measure depth. The
 * walks keep their own stack instead of recursing, so a deeply nested source cannot exhaust the
 * call stack. Each stack entry carries what the node needs from its parent: a kind, a range or a
 * depth.
 */
#include "tree_dump.hpp"

#include <fmt/format.h>
#include <algorithm>

#include "python/children.hpp"

namespace zorbek::python::testing {
namespace {

bool comparable(NodeKind k) {
  if (is_stmt_kind(k) || is_expr_kind(k) || is_pattern_kind(k)) {
    return true;
  }
  return k == NodeKind::Parameter || k == NodeKind::Keyword || k == NodeKind::Alias || k == NodeKind::ExceptHandler;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so an offset pointing at one is inside a
// character. In "é" (c3 a9) offsets 0 and 2 pass and 1 does not; the end of the text counts as a
// boundary.
bool on_boundary(std::string_view text, std::uint32_t at) {
  return at == text.size() || (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80);
}

}  // namespace

std::vector<NodeEntry> comparable_nodes(const Module& module) {
  std::vector<NodeEntry> out;
  std::vector<std::pair<const Node*, NodeKind>> stack{{&module, NodeKind::Module}};
  while (!stack.empty()) {
    auto [n, parent] = stack.back();
    stack.pop_back();
    // CPython 3.11 widens a bare tuple in a replacement field; not compared.
    bool skip = n->kind == NodeKind::Tuple && parent == NodeKind::Interpolation;
    if (comparable(n->kind) && !skip) {
      out.push_back({std::string(node_kind_name(n->kind)), n->range.start, n->range.end});
    }
    for_each_child(*n, [&, k = n->kind](const Node* c) { stack.emplace_back(c, k); });
  }
  // The stack visits siblings in reverse, so sorting is what makes two lists comparable.
  std::sort(out.begin(), out.end());
  return out;
}

std::string check_invariants(std::string_view text, const ParseResult& result) {
  std::uint32_t last = 0;
  for (const Token& t : result.tokens) {
    if (t.range.start < last || t.range.end < t.range.start || t.range.end > text.size() ||
        !on_boundary(text, t.range.start) || !on_boundary(text, t.range.end)) {
      return fmt::format("bad token {} [{}, {})", token_kind_name(t.kind), t.range.start, t.range.end);
    }
    last = t.range.end;
  }
  // After a failed parse only the tokens can be checked.
  if (result.module == nullptr) {
    return {};
  }
  struct Entry {
    const Node* node;
    Range parent;
  };
  // The root gets the whole text as its parent range, so it needs no special case.
  std::vector<Entry> stack{{result.module, Range{0, static_cast<std::uint32_t>(text.size())}}};
  while (!stack.empty()) {
    auto [n, parent] = stack.back();
    stack.pop_back();
    Range r = n->range;
    if (r.end < r.start || r.end > text.size() || !on_boundary(text, r.start) || !on_boundary(text, r.end) ||
        r.start < parent.start || r.end > parent.end) {
      return fmt::format("bad range of {} [{}, {}) in [{}, {})", node_kind_name(n->kind), r.start, r.end, parent.start,
                         parent.end);
    }
    for_each_child(*n, [&](const Node* c) { stack.push_back({c, r}); });
  }
  return {};
}

std::size_t max_depth(const Module& module) {
  std::size_t deepest = 0;
  std::vector<std::pair<const Node*, std::size_t>> stack{{&module, 1}};
  while (!stack.empty()) {
    auto [n, d] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, d);
    for_each_child(*n, [&, d = d](const Node* c) { stack.emplace_back(c, d + 1); });
  }
  return deepest;
}

}  // namespace zorbek::python::testing
