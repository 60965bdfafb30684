/*
 * Keeps the visitor table as a compile-time constant, read either whole as a view or one row at a
 * time by name, with no state that calls could change.
 */
#include "discovery/roster.hpp"

#include <array>

namespace zorbek::discovery {

namespace {

using enum CancellationForm;
using enum Hook;
constexpr PassStart k_stmts = PassStart::Statements;
constexpr PassStart k_expr = PassStart::Expression;

// Each row has to follow its visitor's code: `RemovalFactsVisitor` replaces `visit_stmt` and
// `visit_expr` and polls with `poll_merged`, hence `stmt | expr` and `Merged`. Hooks combine as
// bits, so `stmt | expr` is 2 | 4 = 6. The length must be raised with a new row, or the array does
// not compile; one row too few would leave an entry with an empty name.
constexpr std::array<VisitorRosterEntry, 24> k_roster = {{
    {"CandidateCollector", 6, k_stmts, stmt | expr | except_handler | pattern, StopFirst},
    {"EnumNamespaceVisitor", 7, k_stmts, stmt | expr, OwnerFlag},
    {"NoSuspendVisitor", 6, k_stmts, stmt | expr | annotation, ResultFlag},
    {"RemovalFactsVisitor", 7, k_stmts, stmt | expr, Merged},
    {"TypingImportsVisitor", 5, k_stmts, stmt | expr, Merged},
    {"ImportFactsVisitor", 7, k_stmts, body | expr | pattern | parameter | except_handler | type_param, StopFirst},
    {"ImportUseVisitor", 7, k_stmts, body | expr, StopFirst},
    {"NameRefsVisitor", 5, k_stmts, stmt | expr, Merged},
    {"StdlibConversionVisitor", 5, k_stmts, stmt | expr, StopFirst},
    {"ExceptionResolutionVisitor", 8, k_stmts, stmt | except_handler, StopFirst},
    {"PureExprVisitor", 6, k_expr, expr, ResultFlag},
    {"BindingVisitor", 6, k_stmts, stmt, NoPoll},
    {"FlowVisitor", 6, k_stmts, stmt, Merged},
    {"GlobalNonlocalCollector", 6, k_stmts, stmt, NoPoll},
    {"ScopeTracker", 6, k_stmts, stmt | expr | except_handler | pattern | annotation, NoPoll},
    {"LocalNamesVisitor", 6, k_stmts, stmt | expr | pattern | except_handler, NoPoll},
    {"FlowKillCowVisitor", 6, k_stmts, body | expr | pattern, NoPoll},
    {"FlowKillVisitor", 6, k_stmts, expr, NoPoll},
    {"AnnotationVisitor", 6, k_expr, expr, NoPoll},
    {"FactVisitor", 6, k_stmts, stmt | expr | pattern, NoPoll},
    {"ExceptionScopesVisitor", 8, k_stmts, body | expr, NoPoll},
    {"ExceptionHierarchyVisitor", 8, k_stmts, stmt | expr | pattern | except_handler | comprehension, NoPoll},
    {"TryHandlersVisitor", 8, k_stmts, stmt | expr | pattern | except_handler | comprehension, NoPoll},
    {"SymbolDefinitionsVisitor", 6, k_stmts, stmt, NoPoll},
}};

}  // namespace

// The view points at static storage and stays valid for the whole run.
std::span<const VisitorRosterEntry> visitor_roster() noexcept { return k_roster; }

// Compares the exact, case-sensitive name row by row and returns a copy.
std::optional<VisitorRosterEntry> find_visitor(std::string_view name) noexcept {
  for (const VisitorRosterEntry& entry : k_roster) {
    if (entry.name == name) {
      return entry;
    }
  }
  return std::nullopt;
}

}  // namespace zorbek::discovery
