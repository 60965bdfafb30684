#pragma once
// TypingImportsVisitor: the local names under which a module reaches the
// typing modules ("typing", "typing_extensions") and their TypeAlias marker.
// Imports anywhere in the module count, nested ones included; relative
// imports never do, and module names compare as whole dotted texts.
//
// The owner calls `visit_stmt` on each top-level statement and then reads the
// two sets; `stopped` means the analysis was cancelled. Expressions are only
// guarded: once stopped, no further expression is entered.

#include <string_view>

#include "discovery/cancellation.hpp"
#include "discovery/name_sets.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

// True for exactly "typing" and "typing_extensions".
[[nodiscard]] bool is_typing_module_name(std::string_view module) noexcept;

class TypingImportsVisitor : public Visitor<TypingImportsVisitor> {
 public:
  explicit TypingImportsVisitor(AnalysisCancellation cancel) noexcept : cancel_(cancel) {}

  void visit_stmt(const python::Stmt& stmt);
  void visit_expr(const python::Expr& expr) {
    if (!poll_merged(stopped, cancel_)) {
      walk_expr(*this, expr);
    }
  }

  NameSet type_alias_names;     // names bound to TypeAlias by a from-import
  NameSet typing_module_names;  // names bound to a typing module by a plain import
  bool stopped = false;

 private:
  AnalysisCancellation cancel_;
};

}  // namespace zorbek::discovery
