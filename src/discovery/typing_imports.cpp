/*
 * Matches each import statement against the two module names, recording local names in sets that
 * grow as the walk descends into nested bodies.
 */
#include "discovery/typing_imports.hpp"

namespace zorbek::discovery {

bool is_typing_module_name(std::string_view module) noexcept {
  return module == "typing" || module == "typing_extensions";
}

void TypingImportsVisitor::visit_stmt(const python::Stmt& stmt) {
  if (poll_merged(stopped, cancel_)) {
    return;
  }
  if (const auto* import = python::as<python::Import>(&stmt)) {
    for (const python::Alias* alias : import->names) {
      if (is_typing_module_name(alias->name->text)) {
        // `import typing as t` records "t", while `import typing` records "typing".
        typing_module_names.emplace(alias->asname != nullptr ? alias->asname->text : alias->name->text);
      }
    }
  } else if (const auto* from = python::as<python::ImportFrom>(&stmt)) {
    if (from->level == 0 && from->module != nullptr && is_typing_module_name(from->module->text)) {
      for (const python::Alias* alias : from->names) {
        if (alias->name->text == "*") {
          // A star import cannot rename, so the marker keeps its own name.
          type_alias_names.emplace("TypeAlias");
        } else if (alias->name->text == "TypeAlias") {
          type_alias_names.emplace(alias->asname != nullptr ? alias->asname->text : "TypeAlias");
        }
      }
    }
  }
  // Calls back into this hook for nested statements, so each one polls for cancellation first.
  walk_stmt(*this, stmt);
}

}  // namespace zorbek::discovery
