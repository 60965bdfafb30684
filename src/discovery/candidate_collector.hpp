#pragma once
// CandidateCollector: the state of the syntax-tree pass of one file and its
// visitor. The driver builds it from the file's facts and a fresh heap and
// visits the top-level statements with it; its statement, expression,
// handler and pattern hooks keep the context flags the operators read and
// hand every site to `emit_candidate`, the one way this pass makes a
// candidate.
//
// Each operator family has one place in these hooks, in the order in which
// the families see a node; a family's rules run there once it is built
// (candidate_collector.cpp marks each place).

#include <cstdint>
#include <string>
#include <vector>

#include "core/operators.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/candidate_build.hpp"
#include "discovery/candidate_heap.hpp"
#include "discovery/enum_members.hpp"
#include "discovery/fact_index.hpp"
#include "discovery/import_facts.hpp"
#include "discovery/optional_keywords.hpp"
#include "discovery/removal_facts.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

class CandidateCollector : public Visitor<CandidateCollector> {
 public:
  // Borrows everything but the heap, which it owns until `take_heap`.
  CandidateCollector(const CandidateInputs& inputs, const FactIndex& facts, AnalysisCancellation cancel,
                     CandidateHeap heap) noexcept
      : inputs_(inputs), facts_(facts), cancel_(cancel), heap_(std::move(heap)) {}

  // The site source[start, end) -> replacement under `op`, with the symbol
  // enclosing `symbol_offset`: built, filtered (request, excluded spans) and
  // pushed into the heap, or dropped without a report.
  void emit_candidate(std::uint64_t start, std::uint64_t end, CandidateText replacement, core::MutationOperator op,
                      std::uint64_t symbol_offset);

  void visit_stmt(const python::Stmt& stmt);
  void visit_expr(const python::Expr& expr);
  void visit_except_handler(const python::ExceptHandler& handler);
  void visit_match_case(const python::MatchCase& match_case);
  void visit_pattern(const python::Pattern& pattern);

  [[nodiscard]] CandidateHeap take_heap() && { return std::move(heap_); }
  [[nodiscard]] const CandidateInputs& inputs() const noexcept { return inputs_; }
  [[nodiscard]] const FactIndex& facts() const noexcept { return facts_; }
  [[nodiscard]] bool enabled(core::MutationOperator op) const { return inputs_.enabled(op); }

  [[nodiscard]] AnalysisCancellation cancellation() const noexcept { return cancel_; }

  // Stop first: true when the hook must return (stopped, or cancelled now).
  [[nodiscard]] bool poll() noexcept { return poll_stop_first(stopped, cancel_); }

  // The facts of the optional fact passes, handed over by the driver; empty
  // when none of their operators is enabled.
  OptionalKeywordFacts optional_keyword_facts;
  RemovalFacts removal_facts;
  EnumFacts enum_facts;
  ImportFacts operator_import_facts;  // for the module "operator"
  StdlibConversionFacts stdlib_conversion_facts;

  // One flag per handler of a plain try being visited: true for its last handler.
  std::vector<bool> handler_flags;
  // Raised while the type expression of an except handler is visited.
  std::uint64_t handler_depth = 0;
  // Inside a def whose returned pairs may be swapped.
  bool return_tuple_context = false;
  bool integer_neighbor_suppressed = false;
  bool in_assignment_target = false;
  bool in_match_pattern = false;
  bool stopped = false;

 private:
  void visit_try(const python::Try& node);
  void visit_nested_pattern(const python::Pattern& pattern);

  const CandidateInputs& inputs_;
  const FactIndex& facts_;
  AnalysisCancellation cancel_;
  CandidateHeap heap_;
};

}  // namespace zorbek::discovery
