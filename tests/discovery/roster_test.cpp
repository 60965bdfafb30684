// The roster of the analyzer's visitors.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "discovery/roster.hpp"

namespace zorbek::discovery {
namespace {

TEST(VisitorRoster, TwentyFourDistinctVisitors) {
  auto roster = visitor_roster();
  ASSERT_EQ(roster.size(), 24u);
  std::set<std::string_view> seen;
  // Indexing a missing form yields zero, so a form that no entry uses shows up below as a wrong
  // count.
  std::map<CancellationForm, int> forms;
  for (const VisitorRosterEntry& e : roster) {
    EXPECT_TRUE(seen.insert(e.name).second) << e.name;
    EXPECT_FALSE(e.hooks.empty()) << e.name;
    EXPECT_TRUE(e.subsystem >= 5 && e.subsystem <= 8) << e.name;
    ++forms[e.cancellation];
    // The check runs one way: a pass that starts at an expression must be one of these two, but
    // the names alone do not force that start.
    if (e.start == PassStart::Expression) {
      EXPECT_TRUE(e.name == "PureExprVisitor" || e.name == "AnnotationVisitor") << e.name;
    }
  }
  // The five counts add up to the 24 entries (5 + 4 + 2 + 1 + 12), so moving one visitor to
  // another form changes two of them.
  EXPECT_EQ(forms[CancellationForm::StopFirst], 5);
  EXPECT_EQ(forms[CancellationForm::Merged], 4);
  EXPECT_EQ(forms[CancellationForm::ResultFlag], 2);
  EXPECT_EQ(forms[CancellationForm::OwnerFlag], 1);
  EXPECT_EQ(forms[CancellationForm::NoPoll], 12);
}

TEST(VisitorRoster, VisitorsOfThisLayer) {
  struct Row {
    std::string_view name;
    CancellationForm form;
    HookSet hooks;
  };
  const Row rows[] = {
      {"NameRefsVisitor", CancellationForm::Merged, Hook::stmt | Hook::expr},
      {"TypingImportsVisitor", CancellationForm::Merged, Hook::stmt | Hook::expr},
      {"StdlibConversionVisitor", CancellationForm::StopFirst, Hook::stmt | Hook::expr},
      {"EnumNamespaceVisitor", CancellationForm::OwnerFlag, Hook::stmt | Hook::expr},
      {"PureExprVisitor", CancellationForm::ResultFlag, Hook::expr},
      {"FlowKillCowVisitor", CancellationForm::NoPoll, Hook::body | Hook::expr | Hook::pattern},
      // Loop fixed points and routed finally bodies are unbounded, so the
      // flow pass polls at every body and iteration.
      {"FlowVisitor", CancellationForm::Merged, Hook::stmt},
  };
  // Hooks are compared as whole sets, so an extra hook fails a row just as a missing one does.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::optional<VisitorRosterEntry> e = find_visitor(r.name);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->cancellation, r.form);
    EXPECT_EQ(e->hooks, r.hooks);
  }
  // Many entry names end in this word, so a lookup that accepted part of a name would find one.
  EXPECT_FALSE(find_visitor("Visitor").has_value());
}

}  // namespace
}  // namespace zorbek::discovery
