#pragma once
// Qualified names of every class and function a module defines, at any
// depth: the names of the enclosing classes and functions joined with ".".
// Blocks that are not definitions (if, for, try, with, match, ...) add no name
// of their own, so a function defined inside a module-level `if` is found
// under its own name.

#include <set>
#include <string>
#include <vector>

#include "discovery/visitor.hpp"

namespace zorbek::discovery {

class SymbolDefinitionsVisitor : public Visitor<SymbolDefinitionsVisitor> {
 public:
  // Only statements are replaced: expressions hold no definition, and the
  // default walk passes over them to the statements nested in bodies.
  void visit_stmt(const py::Stmt& stmt);

  std::set<std::string, std::less<>> definitions;

 private:
  void enter(std::string_view name, py::Nodes<const py::Stmt> body);
  std::vector<std::string_view> enclosing_;
};

}  // namespace zorbek::discovery
