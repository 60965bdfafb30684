#pragma once
// The operators that change what a function returns: function_body_erase
// (the body becomes `pass`), function_body_return_constant (the body becomes
// one `return` of a constant fitting the return annotation) and
// return_tuple_swap (the two elements of a returned pair change places).
//
// All three rest on `NoSuspendVisitor`, which tells whether a function's own
// body (not the bodies of the defs, classes and lambdas inside it) awaits or
// yields, and whether it returns a value. The pure functions here decide and
// build; the `emit_` functions hand their results to the collector.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/cancellation.hpp"
#include "discovery/span_set.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

class CandidateCollector;

// Whether a `return` of a value other than the literal None clears `ok`.
enum class RejectValueReturns : std::uint8_t { no, yes };

// The suspension test of one function body. `ok` starts true and is cleared
// at the first await, yield or yield from of the body itself, at a value
// return while such returns are rejected, or once the analysis is cancelled;
// once clear it stays clear and nothing more is visited. Nested defs give
// only their decorators and parameter defaults, nested classes their
// decorators and arguments, lambdas their parameter defaults; annotations and
// type aliases are never looked into.
class NoSuspendVisitor : public Visitor<NoSuspendVisitor> {
 public:
  NoSuspendVisitor(AnalysisCancellation cancel, RejectValueReturns rejects) noexcept
      : reject_value_returns(rejects), cancel_(cancel) {}

  void visit_stmt(const python::Stmt& stmt);
  void visit_expr(const python::Expr& expr);
  void visit_annotation(const python::Expr&) {}

  bool ok = true;
  // Set at a `return` whose value is present and not the literal None.
  bool saw_value_return = false;
  RejectValueReturns reject_value_returns;

 private:
  AnalysisCancellation cancel_;
};

// The texts of function_body_return_constant for the return annotations
// `bool`, `int` and `str`, in the order they are proposed.
struct ReturnConstantTexts {
  ByteRange span;                       // the body after its docstring
  std::vector<std::string_view> texts;  // static texts, in table order; at most two
};

// The body span of a def that function_body_erase may replace by "pass":
// a plain (not async), non-dunder def whose body, after an optional
// docstring, does something (more than pass, a string, None, `...` or a
// bare return) and neither suspends nor returns a value other than None.
// Nothing otherwise, and nothing once the analysis is cancelled.
[[nodiscard]] std::optional<ByteRange> function_body_candidates(const python::FunctionDef& def,
                                                                AnalysisCancellation cancel);

// The body span and the return texts for a def annotated `-> bool`, `-> int`
// or `-> str` (`annotation` is the annotation Name's text): the def passes
// the same name and docstring tests as above, never suspends and returns a
// value somewhere. A body that is one `return` of a constant loses the text
// returning that same constant (numbers are read from `source`). Nothing for
// any other annotation.
[[nodiscard]] std::optional<ReturnConstantTexts> function_body_return_texts(const python::FunctionDef& def,
                                                                            std::string_view annotation,
                                                                            std::string_view source,
                                                                            AnalysisCancellation cancel);

// Whether the returned pairs of `def` may be swapped: a plain def whose whole
// body (docstring included) never suspends; false once cancelled.
[[nodiscard]] bool return_tuple_swap_applies(const python::FunctionDef& def, AnalysisCancellation cancel);

// The text of `tuple` with its two elements swapped, separators, comments
// and parentheses left in place; parenthesized when it would otherwise fuse
// with a letter just before it (`return'a', 1`). Nothing unless it has
// exactly two simple elements (numbers, signed numbers, True, False, None,
// names, single-part strings) of different text.
[[nodiscard]] std::optional<std::string> emit_return_tuple_swap(const python::Tuple& tuple, std::string_view source);

// Whether `return <returned>` already returns the constant of `text`, one
// of the return texts: True, False, the integers 0 and 1 (in any base), the
// empty string and the string "A".
[[nodiscard]] bool return_constant_matches(const python::Expr& returned, std::string_view text,
                                           std::string_view source);

// `texts` without those `return_constant_matches` finds for `returned`, in order.
[[nodiscard]] std::vector<std::string_view> retain_return_texts(std::vector<std::string_view> texts,
                                                                const python::Expr& returned, std::string_view source);

// ---- Emission into the syntax-tree pass -------------------------------------

// function_body_return_constant for `def`: one candidate per return text
// over the body, when the annotation is a plain Name that no scope on its
// chain binds.
void emit_function_body_return_constant(CandidateCollector& collector, const python::FunctionDef& def);

// function_body_erase for `def`: "pass" over the body span.
void emit_function_body_erase(CandidateCollector& collector, const python::FunctionDef& def);

// The `return_tuple_context` to hold while the walk is inside `def`; false
// when return_tuple_swap is not enabled.
[[nodiscard]] bool return_tuple_context_for(CandidateCollector& collector, const python::FunctionDef& def);

// return_tuple_swap for a `return` met while `return_tuple_context` is set.
void emit_return_tuple_swap_candidate(CandidateCollector& collector, const python::Return& ret);

}  // namespace zorbek::discovery
