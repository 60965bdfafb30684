/*
 * Collects dotted definition names in a depth-first walk, with the enclosing classes and functions
 * kept on a stack.
 */
#include "discovery/symbol_definitions.hpp"

namespace zorbek::discovery {

void SymbolDefinitionsVisitor::visit_stmt(const py::Stmt& stmt) {
  if (const auto* function = py::as<py::FunctionDef>(&stmt)) {
    enter(function->name->text, function->body);
    return;
  }
  if (const auto* class_def = py::as<py::ClassDef>(&stmt)) {
    enter(class_def->name->text, class_def->body);
    return;
  }
  walk_stmt(*this, stmt);
}

void SymbolDefinitionsVisitor::enter(std::string_view name, py::Nodes<const py::Stmt> body) {
  std::string qualified;
  for (std::string_view outer : enclosing_) {
    qualified.append(outer).push_back('.');
  }
  qualified.append(name);
  definitions.insert(std::move(qualified));
  // Pushed after its own name is recorded and popped after its body, so nested definitions see it
  // and later siblings do not.
  enclosing_.push_back(name);
  walk_body(*this, body);
  enclosing_.pop_back();
}

}  // namespace zorbek::discovery
