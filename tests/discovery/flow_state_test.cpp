// The layered flow state against a plain map of the same facts: states that
// share what they inherited, made at random by copies, shares, kills,
// clears and joins, must agree with the plain maps on every lookup, on
// equality, on every join and on the least name of a value; and a copy of a
// shared state must copy only its own changes.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "discovery/flow_state.hpp"

namespace zorbek::discovery {
namespace {

using Plain = std::map<std::string, std::string>;

// Every operation is applied to both halves, so the plain map holds the expected answer for the
// layer; a change to one half alone makes the next check fail.
struct Modelled {
  FlowFactLayer<std::string> layer;
  Plain plain;
};

const std::vector<std::string> k_names = {"a", "b", "c", "d", "e", "f"};
const std::vector<std::string> k_values = {"typing", "collections.abc"};

Plain plain_join(const Plain& a, const Plain& b) {
  Plain out;
  for (const auto& [name, value] : a) {
    // A name survives only when both sides give it the same value: {a: typing, b: typing} joined
    // with {a: typing, b: collections.abc} leaves {a: typing}.
    if (const auto found = b.find(name); found != b.end() && found->second == value) {
      out.emplace(name, value);
    }
  }
  return out;
}

void expect_agrees(const Modelled& m) {
  for (const std::string& name : k_names) {
    const auto found = m.plain.find(name);
    const std::string* value = m.layer.find(name);
    if (found == m.plain.end()) {
      EXPECT_EQ(value, nullptr) << name;
    } else {
      // The assertion leaves this helper before the null pointer would be dereferenced; the
      // caller's loops still go on.
      ASSERT_NE(value, nullptr) << name;
      EXPECT_EQ(*value, found->second) << name;
    }
  }
  Plain listed;
  m.layer.for_each([&](const std::string& name, const std::string& value) {
    // The comparison below cannot reveal a repeated name, because emplace keeps the first entry,
    // so its result is checked here.
    EXPECT_TRUE(listed.emplace(name, value).second) << "listed twice: " << name;
  });
  EXPECT_EQ(listed, m.plain);
  EXPECT_EQ(m.layer.size(), m.plain.size());
  // The least name of a value, with one name refused.
  for (const std::string& refused : {std::string(), std::string("a"), std::string("c")}) {
    std::optional<std::string> least;
    // The map iterates in ascending name order, so the first match is the least. With a and c both
    // "typing", refusing a gives c.
    for (const auto& [name, value] : m.plain) {
      if (value == "typing" && name != refused) {
        least = name;
        break;
      }
    }
    const std::optional<std::string_view> found =
        m.layer.least_name([](const std::string& value) { return value == "typing"; },
                           [&](std::string_view name) { return name != refused; });
    EXPECT_EQ(found ? std::optional<std::string>(std::string(*found)) : std::nullopt, least) << refused;
  }
}

TEST(FlowState, LayeredStatesAgreeWithPlainMapsUnderEveryOperation) {
  for (std::uint32_t seed = 0; seed < 300; ++seed) {
    SCOPED_TRACE(seed);
    // The seed alone fixes the whole run, so the seed traced on a failure is enough to replay it.
    std::mt19937 random(seed);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    // One empty state to start with; states are never removed, so pick never divides by zero.
    std::vector<Modelled> states(1);
    for (int step = 0; step < 60; ++step) {
      Modelled& s = states[pick(states.size())];
      switch (pick(7)) {
        case 0: {
          const std::string& name = k_names[pick(k_names.size())];
          const std::string& value = k_values[pick(k_values.size())];
          s.layer.set(name, value);
          s.plain.insert_or_assign(name, value);
          break;
        }
        case 1: {
          const std::string& name = k_names[pick(k_names.size())];
          s.layer.kill(name);
          s.plain.erase(name);
          break;
        }
        case 2:
          if (pick(4) == 0) {
            s.layer.clear();
            s.plain.clear();
          }
          break;
        // Sharing has no plain counterpart because it must not change what any lookup sees.
        case 3: (void)s.layer.share(); break;
        case 4:
          if (states.size() < 6) {
            // The copy is made before push_back, which may reallocate the vector and leave s
            // dangling.
            Modelled copy = s;
            states.push_back(std::move(copy));
          }
          break;
        case 5: {
          // Taken by value, since both picks may land on the same state and the join then changes
          // the target.
          const Modelled other = states[pick(states.size())];
          Modelled& target = states[pick(states.size())];
          target.layer.join(other.layer);
          target.plain = plain_join(target.plain, other.plain);
          break;
        }
        default: {
          const Modelled& other = states[pick(states.size())];
          const std::string& name = k_names[pick(k_names.size())];
          s.layer.copy_name(other.layer, name);
          // A name absent from the source is erased from s too: absence is copied like a value.
          if (const auto found = other.plain.find(name); found != other.plain.end()) {
            s.plain.insert_or_assign(name, found->second);
          } else {
            s.plain.erase(name);
          }
          break;
        }
      }
      // All states are checked, not just the changed one, so a write that leaks through a shared
      // layer shows up in its other holders.
      for (const Modelled& m : states) {
        expect_agrees(m);
      }
      for (const Modelled& a : states) {
        for (const Modelled& b : states) {
          // Equality must depend on the facts alone, however differently two states split them
          // between own and inherited entries.
          EXPECT_EQ(a.layer == b.layer, a.plain == b.plain);
        }
      }
    }
  }
}

TEST(FlowState, ACopyOfASharedStateHoldsOnlyItsOwnChanges) {
  FlowFacts module;
  for (int i = 0; i < 2'000; ++i) {
    module.typing_module_aliases.set("al" + std::to_string(i), "typing");
  }
  EXPECT_EQ(module.own_size(), 2'000u);
  EXPECT_EQ(module.share(), 2'000u);
  EXPECT_EQ(module.own_size(), 0u);
  FlowFacts branch = module;
  // The inherited layer still holds al7, so the kill has to be recorded as an own entry; with T
  // that makes two, while the visible aliases drop to 1,999.
  branch.typing_module_aliases.kill("al7");
  branch.typevar_names.set("T", {});
  EXPECT_EQ(branch.own_size(), 2u);
  EXPECT_EQ(branch.typing_module_aliases.size(), 1'999u);
  FlowFacts joined = module;
  joined.typing_module_aliases.join(branch.typing_module_aliases);
  // T is known only to the branch, so the join drops it and adds no own entry.
  joined.typevar_names.join(branch.typevar_names);
  EXPECT_EQ(joined.own_size(), 1u);  // al7 killed, nothing else copied
  EXPECT_FALSE(joined == module);
  EXPECT_EQ(joined.typing_module_aliases.find("al7"), nullptr);
  ASSERT_NE(joined.typing_module_aliases.find("al8"), nullptr);
}

}  // namespace
}  // namespace zorbek::discovery
