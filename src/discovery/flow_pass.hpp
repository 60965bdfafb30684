#pragma once
// The flow pass: carries `FlowFacts` along the control flow of a module, with
// loops iterated to a fixed point, exits routed through `finally` bodies and
// exceptions through handlers, and reports every annotation it meets (with
// the facts in force there and its enclosing scopes) to the context's sink.
//
// Loop fixed points and routed finally bodies can take many passes over a
// deeply nested body, so every body and every loop iteration polls the
// cancellation flag; once it is seen the pass unwinds without analysing
// anything more, and the caller drops its result. The same passes can
// multiply with every nesting level, so the module and every class or
// function body outside functions has a work budget (flow_facts.hpp); a body
// past its budget is abandoned and the pass goes on after it.

#include <cstdint>
#include <optional>
#include <vector>

#include <span>

#include "discovery/candidate_build.hpp"
#include "discovery/candidate_heap.hpp"
#include "discovery/fact_index.hpp"
#include "discovery/flow_facts.hpp"

namespace zorbek::discovery {

// Exit kinds a finally body routes; `implicit_raise` is an exception no
// raise statement wrote, which goes on after the finally body.
enum class FlowExit : std::uint8_t { normal, break_, continue_, return_, raise, implicit_raise };

// A module's statements, as the budgeted body of the module: when it passes
// its budget, nothing it reported stands.
void flow_visit_module(FlowContext& context, python::Nodes<const python::Stmt> body);
[[nodiscard]] FlowOutcome flow_visit_body(FlowContext& context, python::Nodes<const python::Stmt> body);
[[nodiscard]] FlowOutcome flow_visit_stmt(FlowContext& context, const python::Stmt& stmt);
// A for or while loop from the state each iteration starts in and the state
// in which the loop is left without running its body.
[[nodiscard]] FlowOutcome flow_visit_loop(FlowContext& context, const FlowFacts& body_entry, FlowFacts zero_iteration,
                                          const python::Expr* target, python::Nodes<const python::Stmt> body,
                                          python::Nodes<const python::Stmt> orelse);
void flow_merge_branch(FlowContext& context, std::vector<FlowFacts>& fallthroughs, FlowOutcome& accumulator,
                       FlowOutcome&& branch);
// Runs the finally body once from `exit_state` and sends its fallthrough
// back to every exit in `kinds`, all of which enter it in that state.
void flow_route_through_finally(FlowContext& context, FlowFacts exit_state, std::span<const FlowExit> kinds,
                                python::Nodes<const python::Stmt> finalbody, std::vector<FlowFacts>& fallthroughs,
                                FlowOutcome& result);
// Sends the outcome of a finally body run from one state back to the exits
// in `kinds` that entered it in that state.
void flow_deliver_finally_outcome(FlowContext& context, FlowOutcome&& finally_outcome, std::span<const FlowExit> kinds,
                                  std::vector<FlowFacts>& fallthroughs, FlowOutcome& result);

// The states after a pattern matched (its captures killed) and after it
// failed; `state` is only read.
struct PatternFlow {
  std::optional<FlowFacts> matched;
  std::optional<FlowFacts> not_matched;
};
[[nodiscard]] PatternFlow flow_match_pattern(const FlowFacts& state, const python::Pattern& pattern);

// The candidates of the type-annotation operators, from the annotations the
// flow pass reports, and the bodies whose analysis passed its budget (their
// candidates left out); nothing when cancelled. Runs no flow
// analysis unless one of those operators is enabled.
struct FlowCandidates {
  CandidateHeap::Sorted sorted;
  std::vector<FlowBudgetSkip> budget_skips;
};
[[nodiscard]] std::optional<FlowCandidates> emit_flow_candidates(python::Nodes<const python::Stmt> body,
                                                                 const FactIndex& facts, const CandidateInputs& inputs,
                                                                 AnalysisCancellation cancel);

}  // namespace zorbek::discovery
