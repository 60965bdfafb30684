#pragma once
// container_element_delete: one element removed from a list, tuple or dict
// display. The candidate rewrites the whole display, listing every element
// but one, each in parentheses and followed by a comma:
//   [x, y, z]          ->  [(y),(z),]  [(x),(z),]  [(x),(y),]
//   {"k": 1, "j": 2}   ->  {("j"): (2),}  {("k"): (1),}
//   [x]                ->  []
// Rewriting keeps the text valid whatever the elements hold (a trailing
// comment, an implicit concatenation over lines), and the parentheses keep a
// lone tuple element a tuple.

#include "python/ast.hpp"

namespace zorbek::discovery {

class CandidateCollector;

// The collector's entry for every expression it visits: when the operator is
// enabled, the expression is no assignment or deletion target and lies in
// none, is not inside a match pattern, and is not inside the value of a type
// alias (removal facts), hands it to `emit_container_element_delete`.
void container_element_delete(CandidateCollector& collector, const python::Expr& expr);

// The candidates of one display, through `emit_candidate` with the display's
// range and start as the symbol offset. Qualifies: a Load list; a Load tuple
// written with its own parentheses; a dict without `**` entries; none of them
// empty, holding a starred element, or impure (walrus, await, yield). Two
// equal neighbours give one candidate; one display emits at most
// `max_candidates` + 1. Stops without a report when cancelled or when the
// file's text budget is spent.
void emit_container_element_delete(CandidateCollector& collector, const python::Expr& expr);

}  // namespace zorbek::discovery
