#pragma once
// Parsing one module for analysis: the parse, the refusal of syntax errors,
// and the nesting check that bounds every later walk of the tree.
//
// Every walk of the visitor layer recurses once per nesting level; the check
// here refuses trees deeper than 128 levels (the module node is level 1, and
// every node of the tree model counts, identifiers and literal parts
// included) with a walk that keeps its stack on the heap, so the walks that
// follow stay within a small, fixed stack depth on any thread. The links of
// a chain of operators (visitor.hpp, `first_operand_link`) count as one
// level: the walks pass along such a chain without recursion.

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "discovery/analysis_error.hpp"
#include "discovery/cancellation.hpp"
#include "python/arena.hpp"
#include "python/ast.hpp"
#include "python/diagnostics.hpp"
#include "python/token.hpp"

namespace zorbek::discovery {

// A module that parsed without syntax errors and passed the nesting check.
// Move-only; the tree lives in `arena` and the parsed text must outlive the
// value (identifiers and literal parts view it). Freeing the arena releases a
// tree of any depth without recursion.
struct ParsedModule {
  const python::Module* module = nullptr;  // never null
  std::vector<python::Token> tokens;
  // Constructs newer than Python 3.10: carried along, never consulted.
  std::vector<python::UnsupportedSyntax> unsupported_syntax;
  std::unique_ptr<python::Arena> arena;
};

struct ModuleParseError {
  enum class Kind : std::uint8_t {
    InvalidSyntax,  // the parser reported a syntax error; no detail is kept
    Analysis,       // `analysis` is Cancelled or DepthExceeded { limit: 128 }
  };
  Kind kind = Kind::InvalidSyntax;
  ExceptionHierarchyError analysis;

  [[nodiscard]] static ModuleParseError invalid_syntax() noexcept { return {Kind::InvalidSyntax, {}}; }
  [[nodiscard]] static ModuleParseError of(ExceptionHierarchyError e) noexcept { return {Kind::Analysis, e}; }
  friend bool operator==(const ModuleParseError&, const ModuleParseError&) = default;
};

using ModuleParseResult = std::expected<ParsedModule, ModuleParseError>;

// Parses `text` (decoded UTF-8) as a module. Syntax errors are judged first
// (InvalidSyntax even with the flag set); the nesting check then reads the
// cancellation flag once per node (Cancelled) and refuses any node deeper
// than 128 (DepthExceeded). On failure the parse result is already released.
// Runs on the caller's thread; `text` must outlive the result.
[[nodiscard]] ModuleParseResult parse_python_module(std::string_view text, const AnalysisCancellation& cancel);

// The same without cancellation, for symbol-target validation; never Cancelled.
[[nodiscard]] ModuleParseResult parse_python_module_for_symbols(std::string_view text);

// The nesting check alone, over any node: nothing when every node lies at
// most `limit` levels deep (`node` at level `depth`), else Cancelled or
// DepthExceeded { limit }. Never recurses; exposed for the callers that check
// trees they did not get from the entry points above.
[[nodiscard]] std::expected<void, ExceptionHierarchyError> check_nesting_depth(
    const python::Node& node, const AnalysisCancellation& cancel, std::uint64_t limit = k_analysis_depth_limit,
    std::uint64_t depth = 1);

}  // namespace zorbek::discovery
