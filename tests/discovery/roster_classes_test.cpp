// The roster against the real visitor classes: the hooks each class replaces
// (read from its member types, not from a list kept beside it) are exactly
// the hooks the roster names for it.

#include <gtest/gtest.h>

#include <type_traits>

#include "discovery/binding_lookups.hpp"
#include "discovery/bindings.hpp"
#include "discovery/candidate_collector.hpp"
#include "discovery/enum_members.hpp"
#include "discovery/fact_index.hpp"
#include "discovery/flow_facts.hpp"
#include "discovery/function_body_operators.hpp"
#include "discovery/import_facts.hpp"
#include "discovery/name_refs.hpp"
#include "discovery/pure_expr.hpp"
#include "discovery/removal_facts.hpp"
#include "discovery/roster.hpp"
#include "discovery/stdlib_conversion.hpp"
#include "discovery/symbol_definitions.hpp"
#include "discovery/typing_imports.hpp"

namespace zorbek::discovery {
namespace {

// A hook is replaced when the class declares it itself: the member pointer
// then has the class's own type instead of Visitor<V>'s.
#define ZORBEK_REPLACED(V, hook) \
  (std::is_same_v<decltype(&V::visit_##hook), decltype(&Visitor<V>::visit_##hook)> ? HookSet() : HookSet(Hook::hook))

template <class V>
constexpr HookSet replaced_hooks() {
  return ZORBEK_REPLACED(V, body) | ZORBEK_REPLACED(V, stmt) | ZORBEK_REPLACED(V, expr) |
         ZORBEK_REPLACED(V, annotation) | ZORBEK_REPLACED(V, parameter) | ZORBEK_REPLACED(V, except_handler) |
         ZORBEK_REPLACED(V, pattern) | ZORBEK_REPLACED(V, comprehension) | ZORBEK_REPLACED(V, type_param);
}

#undef ZORBEK_REPLACED

TEST(VisitorRoster, RealClassesReplaceExactlyTheirRosterHooks) {
  struct Row {
    std::string_view name;
    HookSet hooks;
  };
  const Row rows[] = {
      {"CandidateCollector", replaced_hooks<CandidateCollector>()},
      {"FactVisitor", replaced_hooks<FactVisitor>()},
      {"ScopeTracker", replaced_hooks<ScopeTracker>()},
      {"BindingVisitor", replaced_hooks<BindingVisitor>()},
      {"LocalNamesVisitor", replaced_hooks<LocalNamesVisitor>()},
      {"GlobalNonlocalCollector", replaced_hooks<GlobalNonlocalCollector>()},
      {"SymbolDefinitionsVisitor", replaced_hooks<SymbolDefinitionsVisitor>()},
      {"PureExprVisitor", replaced_hooks<PureExprVisitor>()},
      {"TypingImportsVisitor", replaced_hooks<TypingImportsVisitor>()},
      {"NameRefsVisitor", replaced_hooks<NameRefsVisitor>()},
      {"NoSuspendVisitor", replaced_hooks<NoSuspendVisitor>()},
      {"RemovalFactsVisitor", replaced_hooks<RemovalFactsVisitor>()},
      {"ImportFactsVisitor", replaced_hooks<ImportFactsVisitor>()},
      {"ImportUseVisitor", replaced_hooks<ImportUseVisitor>()},
      {"StdlibConversionVisitor", replaced_hooks<StdlibConversionVisitor<ImportFacts>>()},
      {"EnumNamespaceVisitor", replaced_hooks<EnumNamespaceVisitor>()},
      {"FlowKillCowVisitor", replaced_hooks<FlowKillCowVisitor>()},
      {"FlowKillVisitor", replaced_hooks<FlowKillVisitor>()},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const std::optional<VisitorRosterEntry> entry = find_visitor(r.name);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(r.hooks, entry->hooks);
  }
}

}  // namespace
}  // namespace zorbek::discovery
