#pragma once
// The statement operators of the syntax-tree pass: what one statement itself
// offers to mutate, before the walk goes into its children.
//
//   condition_clause_delete   an `and`/`or` test of an if or elif loses one operand
//   while_condition_false     a while test becomes "(False)"
//   augmented_to_assignment   `x += v` on a plain name becomes `x = v`
//   function_body_return_constant, function_body_erase
//                             a def's body (function_body_operators.hpp)
//   condition_constant        an if or elif test becomes "(True)", then "(False)"
//   statement_delete          an expression statement that is a call becomes "pass"
//   exception_type_pair       `raise X` / `raise X(...)` raises a related builtin
//
// Tests and calls are mutated only when they are effect-free: a walrus,
// await or yield inside them would take a binding or a suspension away with
// them. Every site goes through `emit_candidate`, which applies the request's
// filters; the enabled tests here only spare work.

#include "discovery/cancellation.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

class CandidateCollector;

// The statement operators of `stmt`, in the order above. Returns early, with
// the collector stopped, once the analysis is cancelled.
void emit_statement_candidates(CandidateCollector& collector, const python::Stmt& stmt);

// condition_constant for one if or elif test: "(True)" then "(False)" over
// the test, unless it is a boolean literal or not effect-free.
void emit_condition_constant(CandidateCollector& collector, const python::Expr& test);

// condition_clause_delete for one if or elif test that is an effect-free
// `and`/`or`: per operand, the test without it, every remaining operand
// parenthesized and the whole in parentheses (`x and y and z` without y is
// `((x) and (z))`). An operand equal in text to the one before yields nothing
// more. Stops once it has emitted more than `max_candidates` sites.
void emit_condition_clause_delete(CandidateCollector& collector, const python::Expr& test);

// Whether `expr` holds no walrus, await, yield or yield from (generator
// expressions allowed); false once the analysis is cancelled.
[[nodiscard]] bool is_effect_free(const python::Expr& expr, AnalysisCancellation cancel);

}  // namespace zorbek::discovery
