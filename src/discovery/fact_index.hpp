#pragma once
// The fact index of one file: built once right after parsing, read-only
// afterwards, it answers what every emitting pass asks about positions. Is
// this token the operator of a real operator node, or one to leave alone? Is
// this range inside code whose mutants may be dropped, or inside a type
// annotation? What is the operand of this `not`? Which def or class encloses
// this offset? Does this name mean the builtin?
//
// Positions are byte offsets into the file's UTF-8 source, ranges half-open.
// The index borrows the source and the parser's tokens, which outlive it.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/bindings.hpp"
#include "discovery/discovery_hash.hpp"
#include "discovery/span_set.hpp"
#include "discovery/visitor.hpp"
#include "python/token.hpp"

namespace zorbek::discovery {

// One def or class.
struct SymbolRecord {
  std::string qualified_name;  // enclosing defs and classes, then its own name, joined by "."
  std::uint64_t start = 0;     // its first decorator, else the statement
  std::uint64_t end = 0;
};

// Offsets from..to-1 lie innermost in `symbols[symbol]`.
struct SymbolInterval {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint32_t symbol = 0;
};

struct FactIndex {
  // Tokens that are the operator or keyword of an operator node of the tree.
  HashSet<std::uint64_t> operator_token_starts;
  // Sign and boolean tokens of mapping-pattern keys that a flip would make
  // equal to another key of the same pattern.
  HashSet<std::uint64_t> skipped_token_starts;
  // Unary + and - expressions outside match patterns.
  HashSet<std::uint64_t> unary_operator_starts;
  // Start of a `not` expression to its operand, widened over its parentheses.
  HashMap<std::uint64_t, ByteRange> not_operands;
  // print calls, parameter defaults, asserts, main-guard tests and bodies.
  SpanSet excluded_spans;
  // Parameter, return and AnnAssign annotations, type alias values, type
  // parameter bounds and defaults.
  SpanSet annotation_spans;
  std::vector<SymbolRecord> symbols;             // an enclosing symbol precedes those nested in it
  std::vector<SymbolInterval> symbol_intervals;  // sorted, disjoint
  BindingFacts bindings;
  std::string_view source;
  std::span<const python::Token> tokens;
};

// Never fails on parser output. Does not poll cancellation; the driver does
// right after it.
[[nodiscard]] FactIndex build_fact_index(python::Nodes<const python::Stmt> body, std::span<const python::Token> tokens,
                                         std::string_view source);

// The qualified name of the innermost def or class around `offset`; none at
// module level. A decorator belongs to its definition; a definition's end
// offset to what encloses it.
[[nodiscard]] std::optional<std::string> fact_index_symbol_at(const FactIndex& index, std::uint64_t offset);

// The operand recorded for the `not` expression starting at `not_start`.
[[nodiscard]] std::optional<ByteRange> fact_not_operand(const FactIndex& index, std::uint64_t not_start);

// The parser tokens lying wholly within [start, end).
[[nodiscard]] std::span<const python::Token> fact_index_tokens_in_range(const FactIndex& index, std::uint64_t start,
                                                                        std::uint64_t end);

// Whether the Name `name` starting at `offset` refers to the builtin of that
// name: a tracked load outside a handler that binds it, unbound on its scope
// chain at that moment, and not rebound by an enclosing loop.
[[nodiscard]] bool fact_index_is_builtin_ref(const FactIndex& index, std::uint64_t offset, std::string_view name);

// The builder's walk; callers use `build_fact_index`.
class FactVisitor : public Visitor<FactVisitor> {
 public:
  explicit FactVisitor(FactIndex& index) noexcept : index_(index) {}

  void visit_stmt(const python::Stmt& stmt);
  void visit_expr(const python::Expr& expr);
  void visit_pattern(const python::Pattern& pattern);

  // Turns the collected lists into the index's span sets, `not` operands and
  // symbol intervals.
  void finish();

 private:
  void scan_gap(std::uint64_t start, std::uint64_t end, std::span<const std::string_view> texts);
  void record_not_operand(const python::UnaryOp& op);
  void record_type_param_spans(const python::TypeParamList* list);
  void record_symbol(std::string_view name, const python::Stmt& stmt,
                     python::Nodes<const python::Decorator> decorators);

  FactIndex& index_;
  std::vector<std::string_view> scope_names_;
  bool in_pattern_ = false;
  std::vector<ByteRange> excluded_;
  std::vector<ByteRange> annotations_;
  std::vector<std::pair<std::uint64_t, ByteRange>> not_operands_;
};

}  // namespace zorbek::discovery
