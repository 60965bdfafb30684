#pragma once
// PureExprVisitor: whether an expression is free of walrus, await, yield and
// yield from (and, with `reject_generators`, of generator expressions). A
// rejected expression is never looked into, and nothing more is walked once
// `ok` is false; a cancelled analysis counts as not pure.
//
// `visit_expr(e)` judges `e` itself and what lies below it; `walk_expr(v, e)`
// judges only what lies below. Parameter lists, comprehension clauses,
// argument lists and f-string elements go to their walks, which hand every
// expression to the same test.

#include <cstdint>

#include "discovery/cancellation.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

// Whether a generator expression makes an expression impure.
enum class RejectGenerators : std::uint8_t { no, yes };

class PureExprVisitor : public Visitor<PureExprVisitor> {
 public:
  PureExprVisitor(AnalysisCancellation cancel, RejectGenerators reject_generators) noexcept
      : reject_generators(reject_generators), cancel_(cancel) {}

  void visit_expr(const python::Expr& expr) {
    if (poll_result_flag(ok, cancel_)) {
      return;
    }
    using K = python::NodeKind;
    if ((reject_generators == RejectGenerators::yes && expr.kind == K::GeneratorExp) || expr.kind == K::NamedExpr ||
        expr.kind == K::Await || expr.kind == K::Yield || expr.kind == K::YieldFrom) {
      ok = false;
      return;
    }
    walk_expr(*this, expr);
  }

  bool ok = true;
  RejectGenerators reject_generators;

 private:
  AnalysisCancellation cancel_;
};

}  // namespace zorbek::discovery
