#pragma once
// Namespace checks of the enum and import facts: the statement hook of the
// enum-namespace visitor (an enum class copied into another name or declared
// global), the binding test `is_name_in_set`, and the names of the builtins
// and attributes that read or write namespaces dynamically.

#include <cstdint>
#include <optional>
#include <string_view>

#include "discovery/cancellation.hpp"
#include "discovery/name_sets.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

// True exactly for the 13 names "exec", "eval", "vars", "locals", "globals",
// "setattr", "delattr", "__dict__", "__import__", "__setattr__",
// "__delattr__", "__builtins__", "__getattribute__" (exact case, no affixes).
[[nodiscard]] bool is_dynamic_namespace_name(std::string_view identifier) noexcept;

// Whether statement `stmt` lets a watched name escape as a whole value:
// `Alias = Color`, `Alias: T = Color`, `global Color`. A watched name inside a
// larger value is the expression hook's business.
[[nodiscard]] bool statement_escapes_watched_name(const python::Stmt& stmt, const NameSet& watched);

// The statement side of the enum-namespace visitor. The enum facts derive
// their visitor from it and add the expression hook. Its poll only sets
// `stopped` (the flag stays set, so every later hook returns too); the owner
// reads `namespace_escape` and `stopped` after the last statement.
template <class Self>
class EnumNamespaceStatements : public Visitor<Self> {
 public:
  // Borrows `watched` for the walk.
  EnumNamespaceStatements(const NameSet& watched, AnalysisCancellation cancel) noexcept
      : watched_(watched), cancel_(cancel) {}

  void visit_stmt(const python::Stmt& stmt) {
    if (cancel_.cancelled()) {
      stopped = true;
      return;
    }
    if (statement_escapes_watched_name(stmt, watched_)) {
      namespace_escape = true;
    }
    walk_stmt(this->self(), stmt);
  }

  bool namespace_escape = false;
  bool stopped = false;

 protected:
  const NameSet& watched_;
  AnalysisCancellation cancel_;
};

// Whether `expr` (a Name, or an Attribute whose value is a Name: that Name is
// tested) stands for a binding the caller tracks: `binding_offset(identifier)`
// gives the offset from which the binding holds (nothing when untracked), the
// Name must not start before it, and `binding_at(name, identifier)` must say
// that the identifier means the module-level binding at the Name's position.
template <class OffsetOf, class BindingAt>
[[nodiscard]] bool is_name_in_set(const python::Expr& expr, OffsetOf&& binding_offset, BindingAt&& binding_at) {
  const auto* name = python::as<python::Name>(&expr);
  if (name == nullptr) {
    if (const auto* attribute = python::as<python::Attribute>(&expr)) {
      name = python::as<python::Name>(attribute->value);
    }
  }
  if (name == nullptr) {
    return false;
  }
  std::optional<std::uint32_t> offset = binding_offset(name->id);
  if (!offset || name->range.start < *offset) {
    return false;
  }
  return static_cast<bool>(binding_at(*name, name->id));
}

}  // namespace zorbek::discovery
