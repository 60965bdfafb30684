/*
 * Answers two stateless questions: whether an identifier is on a fixed list of names, by exact
 * comparison, and whether a single statement hands over a watched name whole. The statement test
 * does not look into nested statements, so those need a call of their own.
 */
#include "discovery/namespace_checks.hpp"

#include <array>

namespace zorbek::discovery {

namespace {

constexpr std::array<std::string_view, 13> k_dynamic_namespace_names = {
    "exec",     "eval",       "vars",        "locals",      "globals",      "setattr",          "delattr",
    "__dict__", "__import__", "__setattr__", "__delattr__", "__builtins__", "__getattribute__",
};

bool is_watched_name(const python::Expr* value, const NameSet& watched) {
  const auto* name = python::as<python::Name>(value);
  return name != nullptr && watched.contains(name->id);
}

}  // namespace

bool is_dynamic_namespace_name(std::string_view identifier) noexcept {
  for (std::string_view name : k_dynamic_namespace_names) {
    if (name == identifier) {
      return true;
    }
  }
  return false;
}

bool statement_escapes_watched_name(const python::Stmt& stmt, const NameSet& watched) {
  if (const auto* assign = python::as<python::Assign>(&stmt)) {
    // The targets are not looked at: `a = b = Color` escapes, `Color = 3` and `a = (Color,)` do
    // not.
    return is_watched_name(assign->value, watched);
  }
  if (const auto* annotated = python::as<python::AnnAssign>(&stmt)) {
    return is_watched_name(annotated->value, watched);
  }
  if (const auto* global = python::as<python::Global>(&stmt)) {
    for (const python::Identifier* name : global->names) {
      if (watched.contains(name->text)) {
        return true;
      }
    }
  }
  return false;
}

}  // namespace zorbek::discovery
