#include "discovery/roster.hpp"

#include <array>

namespace zorbek::discovery {

namespace {

using enum CancellationForm;
constexpr PassStart k_stmts = PassStart::Statements;
constexpr PassStart k_expr = PassStart::Expression;

constexpr std::array<VisitorRosterEntry, 24> k_roster = {{
    {"CandidateCollector", 6, k_stmts, k_hook_stmt | k_hook_expr | k_hook_except_handler | k_hook_pattern,
     StopFirst},
    {"EnumNamespaceVisitor", 7, k_stmts, k_hook_stmt | k_hook_expr, OwnerFlag},
    {"NoSuspendVisitor", 6, k_stmts, k_hook_stmt | k_hook_expr | k_hook_annotation, ResultFlag},
    {"RemovalFactsVisitor", 7, k_stmts, k_hook_stmt | k_hook_expr, Merged},
    {"TypingImportsVisitor", 5, k_stmts, k_hook_stmt | k_hook_expr, Merged},
    {"ImportFactsVisitor", 7, k_stmts,
     k_hook_body | k_hook_expr | k_hook_pattern | k_hook_parameter | k_hook_except_handler | k_hook_type_param,
     StopFirst},
    {"ImportUseVisitor", 7, k_stmts, k_hook_body | k_hook_expr, StopFirst},
    {"NameRefsVisitor", 5, k_stmts, k_hook_stmt | k_hook_expr, Merged},
    {"StdlibConversionVisitor", 5, k_stmts, k_hook_stmt | k_hook_expr, StopFirst},
    {"ExceptionResolutionVisitor", 8, k_stmts, k_hook_stmt | k_hook_except_handler, StopFirst},
    {"PureExprVisitor", 6, k_expr, k_hook_expr, ResultFlag},
    {"BindingVisitor", 6, k_stmts, k_hook_stmt, NoPoll},
    {"FlowVisitor", 6, k_stmts, k_hook_stmt, NoPoll},
    {"GlobalNonlocalCollector", 6, k_stmts, k_hook_stmt, NoPoll},
    {"ScopeTracker", 6, k_stmts,
     k_hook_stmt | k_hook_expr | k_hook_except_handler | k_hook_pattern | k_hook_annotation, NoPoll},
    {"LocalNamesVisitor", 6, k_stmts, k_hook_stmt | k_hook_expr | k_hook_pattern | k_hook_except_handler,
     NoPoll},
    {"FlowKillCowVisitor", 6, k_stmts, k_hook_body | k_hook_expr | k_hook_pattern, NoPoll},
    {"FlowKillVisitor", 6, k_stmts, k_hook_expr, NoPoll},
    {"AnnotationVisitor", 6, k_expr, k_hook_expr, NoPoll},
    {"FactVisitor", 6, k_stmts, k_hook_stmt | k_hook_expr | k_hook_pattern, NoPoll},
    {"ExceptionScopesVisitor", 8, k_stmts, k_hook_body | k_hook_expr, NoPoll},
    {"ExceptionHierarchyVisitor", 8, k_stmts,
     k_hook_stmt | k_hook_expr | k_hook_pattern | k_hook_except_handler | k_hook_comprehension, NoPoll},
    {"TryHandlersVisitor", 8, k_stmts,
     k_hook_stmt | k_hook_expr | k_hook_pattern | k_hook_except_handler | k_hook_comprehension, NoPoll},
    {"SymbolDefinitionsVisitor", 6, k_stmts, k_hook_stmt, NoPoll},
}};

}  // namespace

std::span<const VisitorRosterEntry> visitor_roster() noexcept { return k_roster; }

std::optional<VisitorRosterEntry> find_visitor(std::string_view name) noexcept {
  for (const VisitorRosterEntry& entry : k_roster) {
    if (entry.name == name) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace zorbek::discovery
