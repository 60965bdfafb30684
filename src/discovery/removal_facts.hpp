#pragma once
// Removal facts: the places of one module that the deleting and emptying
// operators leave alone: docstrings, the values of type aliases written as
// annotated assignments (`X: TypeAlias = ...`), whole f-strings and t-strings,
// and the interpolations inside f-strings.
//
// Built once per file when one of those operators is enabled, read-only
// afterwards; each question an operator asks is one `span_set_contains` on
// the range of the node it is about to change. Building reads the
// cancellation flag before every statement, expression and f-string element;
// a cancelled build gives nothing, never partial facts.

#include <optional>
#include <string_view>
#include <vector>

#include "discovery/cancellation.hpp"
#include "discovery/span_set.hpp"
#include "discovery/typing_imports.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

// Which set records what:
//   docstring of the module, a class or a function: literal, segment
//   value of an annotated assignment annotated as TypeAlias: all three
//   an f-string expression, whole: literal
//   each `{...}` interpolation of an f-string part: segment
//   a t-string expression, whole: literal, segment
struct RemovalFacts {
  SpanSet literal_exclusions;  // no string_literal_empty candidate inside
  SpanSet type_alias_values;   // no display-element or call removal inside
  SpanSet segment_exclusions;  // no string_segment_empty candidate inside
};

// The facts of `body` (a module's top-level statements); nothing when
// cancelled. Imports of the typing modules anywhere in the file count.
[[nodiscard]] std::optional<RemovalFacts> collect_removal_facts(python::Nodes<const python::Stmt> body,
                                                                AnalysisCancellation cancel);

// Whether `stmt` is a docstring: an expression statement holding a plain
// string literal (implicitly concatenated plain literals included; bytes,
// f-strings and t-strings are not docstrings). Null when it is not, else
// the literal.
[[nodiscard]] const python::Constant* docstring_of(const python::Stmt& stmt) noexcept;

// The second pass: records the spans. Borrows the names the first pass found.
// Its poll merges the flag into `stopped`, which stays set.
class RemovalFactsVisitor : public Visitor<RemovalFactsVisitor> {
 public:
  RemovalFactsVisitor(const TypingImportsVisitor& typing, AnalysisCancellation cancel) noexcept
      : typing_(typing), cancel_(cancel) {}

  void visit_stmt(const python::Stmt& stmt);
  void visit_expr(const python::Expr& expr);

  // Whether an annotation names TypeAlias under the module's typing names.
  [[nodiscard]] bool denotes_type_alias(const python::Expr& annotation) const;
  // Records the docstring of a module, class or function body, if it has one.
  void record_docstring(python::Nodes<const python::Stmt> body);

  std::vector<ByteRange> literal_exclusions;
  std::vector<ByteRange> type_alias_values;
  std::vector<ByteRange> segment_exclusions;
  bool stopped = false;

 private:
  const TypingImportsVisitor& typing_;
  AnalysisCancellation cancel_;
};

}  // namespace zorbek::discovery
