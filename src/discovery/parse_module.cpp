#include "discovery/parse_module.hpp"

#include <new>

#include "discovery/visitor.hpp"
#include "python/children.hpp"
#include "python/parse.hpp"
#include "util/fatal.hpp"

namespace zorbek::discovery {

namespace {

struct DepthEntry {
  const python::Node* node;
  std::uint64_t depth;
};

ModuleParseResult parse_and_check(std::string_view text, const AnalysisCancellation& cancel) {
  python::ParseResult parsed = python::parse_module(text);
  switch (parsed.outcome) {
    case python::ParseOutcome::SyntaxErrors: return std::unexpected(ModuleParseError::invalid_syntax());
    case python::ParseOutcome::NestingLimit:
      // The parser gives up only far beyond our limit (or when its own stack
      // runs low), so the tree it could not build was certainly too deep. The
      // check would have read the flag at the module node first.
      if (cancel.cancelled()) {
        return std::unexpected(ModuleParseError::of(ExceptionHierarchyError::cancelled()));
      }
      return std::unexpected(ModuleParseError::of(ExceptionHierarchyError::depth_exceeded(k_analysis_depth_limit)));
    case python::ParseOutcome::Parsed: break;
  }
  if (parsed.module == nullptr) {
    util::fatal_internal("module parse yielded no module");
  }
  if (auto checked = check_nesting_depth(*parsed.module, cancel); !checked) {
    return std::unexpected(ModuleParseError::of(checked.error()));
  }
  return ParsedModule{parsed.module, std::move(parsed.tokens), std::move(parsed.unsupported_syntax),
                      std::move(parsed.arena)};
}

}  // namespace

std::expected<void, ExceptionHierarchyError> check_nesting_depth(const python::Node& node,
                                                                 const AnalysisCancellation& cancel,
                                                                 std::uint64_t limit, std::uint64_t depth) {
  std::vector<DepthEntry> stack;
  try {
    stack.reserve(256);
  } catch (const std::bad_alloc&) {
    util::fatal_internal("out of memory for the nesting check");
  }
  stack.push_back({&node, depth});
  while (!stack.empty()) {
    DepthEntry entry = stack.back();
    stack.pop_back();
    if (cancel.cancelled()) {
      return std::unexpected(ExceptionHierarchyError::cancelled());
    }
    if (entry.depth > limit) {
      return std::unexpected(ExceptionHierarchyError::depth_exceeded(limit));
    }
    try {
      // The next link of an operator chain stands at the level of the chain:
      // a sum of a thousand terms is no deeper than a sum of two.
      const python::Expr* link = first_operand_link(*entry.node);
      python::for_each_child(*entry.node, [&](const python::Node* child) {
        stack.push_back({child, child == link ? entry.depth : entry.depth + 1});
      });
    } catch (const std::bad_alloc&) {
      util::fatal_internal("out of memory for the nesting check");
    }
  }
  return {};
}

ModuleParseResult parse_python_module(std::string_view text, const AnalysisCancellation& cancel) {
  return parse_and_check(text, cancel);
}

ModuleParseResult parse_python_module_for_symbols(std::string_view text) {
  return parse_and_check(text, AnalysisCancellation::never());
}

}  // namespace zorbek::discovery
