#pragma once
// NameRefsVisitor: which of a set of watched function names a module uses as
// values other than as the callee of a direct call, and whether the module
// reaches for namespaces dynamically (eval, setattr, ...). The optional-keyword
// facts drop every function the visitor reports, and all of them when
// `dynamic` is set.
//
// The owner calls `visit_stmt` on each top-level statement (or `visit_body`
// on the module body) and then reads `referenced`, `dynamic` and `stopped`;
// `stopped` means the analysis was cancelled and the results are not to be
// used. Runs on the analysis thread; the cancellation flag is read at every
// hook call.

#include <string_view>

#include "discovery/cancellation.hpp"
#include "discovery/name_sets.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

// The builtins whose mere naming makes the module's names untraceable.
[[nodiscard]] bool is_name_refs_dynamic_name(std::string_view identifier) noexcept;

class NameRefsVisitor : public Visitor<NameRefsVisitor> {
 public:
  // Borrows `watched` for the walk.
  NameRefsVisitor(const NameSet& watched, AnalysisCancellation cancel) noexcept : watched_(watched), cancel_(cancel) {}

  void visit_stmt(const python::Stmt& stmt);
  void visit_expr(const python::Expr& expr);

  NameSet referenced;    // watched names used as values (or declared global)
  bool dynamic = false;  // a dynamic-namespace builtin is named anywhere
  bool stopped = false;

 private:
  const NameSet& watched_;
  AnalysisCancellation cancel_;
};

}  // namespace zorbek::discovery
