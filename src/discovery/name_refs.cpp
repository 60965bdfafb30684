/*
 * Walks statements and expressions together, with both hooks feeding the same `referenced` set. A
 * `global` declaration is caught at the statement, a plain read at the name itself, and a watched
 * callee is passed over by stepping straight into its arguments. Both hooks poll for cancellation
 * first and descend no further once it is seen.
 */
#include "discovery/name_refs.hpp"

#include <array>

namespace zorbek::discovery {

namespace {

constexpr std::array<std::string_view, 8> k_dynamic_names = {
    "exec", "eval", "vars", "locals", "globals", "setattr", "delattr", "__import__",
};

}  // namespace

bool is_name_refs_dynamic_name(std::string_view identifier) noexcept {
  for (std::string_view name : k_dynamic_names) {
    if (name == identifier) {
      return true;
    }
  }
  return false;
}

void NameRefsVisitor::visit_stmt(const python::Stmt& stmt) {
  if (poll_merged(stopped, cancel_)) {
    return;
  }
  if (const auto* global = python::as<python::Global>(&stmt)) {
    for (const python::Identifier* name : global->names) {
      if (watched_.contains(name->text)) {
        referenced.emplace(name->text);
      }
    }
  }
  walk_stmt(*this, stmt);
}

void NameRefsVisitor::visit_expr(const python::Expr& expr) {
  if (poll_merged(stopped, cancel_)) {
    return;
  }
  if (const auto* name = python::as<python::Name>(&expr)) {
    // Only reads count: `g = f` reports `f`, while the store in `f = 1` does not.
    if (name->ctx == python::ExprContext::Load && watched_.contains(name->id)) {
      referenced.emplace(name->id);
    }
    // Tested whatever the context, so even an assignment to `eval` sets the flag.
    if (is_name_refs_dynamic_name(name->id)) {
      dynamic = true;
    }
    return;
  }
  if (const auto* call = python::as<python::Call>(&expr)) {
    const auto* callee = python::as<python::Name>(call->func);
    if (callee != nullptr && watched_.contains(callee->id)) {
      // A direct call of a watched function: its arguments still count, the
      // callee itself does not.
      for (const python::Expr* arg : call->arguments->args) {
        visit_expr(*arg);
      }
      for (const python::Keyword* keyword : call->arguments->keywords) {
        visit_expr(*keyword->value);
      }
      return;
    }
  }
  walk_expr(*this, expr);
}

}  // namespace zorbek::discovery
