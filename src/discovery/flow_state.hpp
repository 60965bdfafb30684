#pragma once
// The state the flow pass carries: for each kind of fact (the local names
// that stand for a `typing` / `collections.abc` member, for one of those
// modules, or for a type variable) a layer of the facts a body inherited,
// shared by every state derived from it and never changed, under the
// changes the body made since. A copy, a join or a comparison of two states
// that share their inherited facts costs what the changes hold, not what is
// inherited: a module of thousands of aliases does not make each state of
// each function in it thousands of facts to copy.
//
// Two states of different inheritance are still joined and compared
// correctly, at the cost of every fact in force; the pass never lets them
// meet.

#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "discovery/name_sets.hpp"

namespace zorbek::discovery {

// One kind of fact: a value of type V for some names.
template <class V>
class FlowFactLayer {
 public:
  // The value in force for `name`, or none; valid until the layer changes.
  [[nodiscard]] const V* find(std::string_view name) const {
    if (const auto own = own_.find(name); own != own_.end()) {
      return own->second ? &*own->second : nullptr;
    }
    if (!inherited_visible()) {
      return nullptr;
    }
    const auto found = inherited_->values.find(name);
    return found == inherited_->values.end() ? nullptr : &found->second;
  }
  [[nodiscard]] bool contains(std::string_view name) const { return find(name) != nullptr; }

  // Calls f(name, value) once for each name that has a value, in no order.
  template <class F>
  void for_each(F&& f) const {
    for (const auto& [name, value] : own_) {
      if (value) {
        f(name, *value);
      }
    }
    if (inherited_visible()) {
      for (const auto& [name, value] : inherited_->values) {
        if (!own_.contains(name)) {
          f(name, value);
        }
      }
    }
  }

  // The least name, by bytes, whose value satisfies `wanted` and for which
  // `accept` holds; none when no name does. `accept` is asked only about
  // names that would be the least so far, so an inherited value held by
  // thousands of names costs a few questions, not thousands.
  template <class Wanted, class Accept>
  [[nodiscard]] std::optional<std::string_view> least_name(Wanted&& wanted, Accept&& accept) const {
    std::optional<std::string_view> least;
    for (const auto& [name, value] : own_) {
      if (value && wanted(*value) && (!least || name < *least) && accept(name)) {
        least = name;
      }
    }
    if (inherited_visible()) {
      for (const auto& [value, names] : inherited_->names_by_value()) {
        if (!wanted(value)) {
          continue;
        }
        for (const std::string_view name : names) {
          if (least && name >= *least) {
            break;
          }
          if (!own_.contains(name) && accept(name)) {
            least = name;
            break;
          }
        }
      }
    }
    return least;
  }

  void set(std::string_view name, V value) {
    if (const auto own = own_.find(name); own != own_.end()) {
      own->second = std::move(value);
    } else {
      own_.emplace(std::string(name), std::move(value));
    }
  }

  // `name` has no value from here on.
  void kill(std::string_view name) {
    const bool inherited = inherited_visible() && inherited_->values.contains(name);
    if (const auto own = own_.find(name); own != own_.end()) {
      if (inherited) {
        own->second.reset();
      } else {
        own_.erase(own);
      }
    } else if (inherited) {
      own_.emplace(std::string(name), std::nullopt);
    }
  }

  // No name has a value from here on.
  void clear() {
    own_.clear();
    cleared_ = true;
  }

  // `name` has the value it has in `source`, or none.
  void copy_name(const FlowFactLayer& source, std::string_view name) {
    if (const V* value = source.find(name)) {
      set(name, *value);
    } else {
      kill(name);
    }
  }

  // Keeps only the values `other` agrees on.
  void join(const FlowFactLayer& other) {
    if (inherited_ != other.inherited_) {
      std::vector<std::string> disagreed;
      for_each([&](const std::string& name, const V& value) {
        const V* theirs = other.find(name);
        if (theirs == nullptr || !(*theirs == value)) {
          disagreed.push_back(name);
        }
      });
      for (const std::string& name : disagreed) {
        kill(name);
      }
      return;
    }
    if (!cleared_ && other.cleared_) {
      // Only what `other` holds of its own survives: an inherited value it
      // holds too is made this layer's own before the inherited are hidden.
      for (const auto& [name, theirs] : other.own_) {
        if (const V* mine = find(name); theirs && mine != nullptr && *mine == *theirs && !own_.contains(name)) {
          own_.emplace(name, *theirs);
        }
      }
      cleared_ = true;
    }
    std::vector<std::string> disagreed;
    for (const auto& [name, mine] : own_) {
      const V* theirs = other.find(name);
      if (mine && (theirs == nullptr || !(*theirs == *mine))) {
        disagreed.push_back(name);
      }
    }
    for (const auto& [name, theirs] : other.own_) {
      if (own_.contains(name)) {
        continue;
      }
      const V* mine = find(name);
      if (mine != nullptr && !(theirs && *theirs == *mine)) {
        disagreed.push_back(name);
      }
    }
    for (const std::string& name : disagreed) {
      kill(name);
    }
  }

  // The names with a value.
  [[nodiscard]] std::size_t size() const {
    std::size_t n = 0;
    for_each([&](const std::string&, const V&) { ++n; });
    return n;
  }
  // What a copy of the layer copies: its changes over what it inherited.
  [[nodiscard]] std::size_t own_size() const noexcept { return own_.size(); }
  [[nodiscard]] std::size_t inherited_size() const noexcept { return inherited_ ? inherited_->values.size() : 0; }

  // Makes every value in force inherited: the layer and its later copies
  // share them. Returns how many values it shares (the work of it).
  std::size_t share() {
    if (own_.empty() && !cleared_) {
      return 0;
    }
    auto table = std::make_shared<Inherited>();
    for_each([&](const std::string& name, const V& value) { table->values.emplace(name, value); });
    own_.clear();
    cleared_ = false;
    const std::size_t shared = table->values.size();
    inherited_ = std::move(table);
    return shared;
  }

  friend bool operator==(const FlowFactLayer& a, const FlowFactLayer& b) {
    const auto agree = [&](const std::string& name) {
      const V* x = a.find(name);
      const V* y = b.find(name);
      return x == nullptr ? y == nullptr : y != nullptr && *x == *y;
    };
    if (a.inherited_ == b.inherited_ && a.cleared_ == b.cleared_) {
      // Both see the same inherited values wherever neither changed them.
      for (const auto* layer : {&a, &b}) {
        for (const auto& entry : layer->own_) {
          if (!agree(entry.first)) {
            return false;
          }
        }
      }
      return true;
    }
    if (a.size() != b.size()) {
      return false;
    }
    bool equal = true;
    a.for_each([&](const std::string& name, const V&) { equal = equal && agree(name); });
    return equal;
  }

 private:
  [[nodiscard]] bool inherited_visible() const noexcept { return !cleared_ && inherited_ != nullptr; }

  struct Inherited {
    using Index = std::map<V, std::vector<std::string_view>>;
    NameHashMap<V> values;

    // The names of each value, ascending by bytes (views of `values`' keys),
    // made at the first question: most shared tables are never asked.
    // Discovery of a file runs on one thread, which alone sees its states.
    const Index& names_by_value() const {
      if (!index) {
        index.emplace();
        for (const auto& [name, value] : values) {
          (*index)[value].push_back(name);
        }
        for (auto& [value, names] : *index) {
          std::ranges::sort(names);
        }
      }
      return *index;
    }
    mutable std::optional<Index> index;
  };

  std::shared_ptr<const Inherited> inherited_;
  // The changes: a value, or none for an inherited value killed.
  NameHashMap<std::optional<V>> own_;
  bool cleared_ = false;  // the inherited values are hidden
};

struct FlowFacts {
  FlowFactLayer<std::string> typing_member_aliases;  // name -> "typing.Optional", "collections.abc.Set"
  FlowFactLayer<std::string> typing_module_aliases;  // name -> "typing", "collections.abc", "collections"
  FlowFactLayer<std::monostate> typevar_names;
  friend bool operator==(const FlowFacts&, const FlowFacts&) = default;

  // What copying, joining or comparing the state costs, in facts.
  [[nodiscard]] std::size_t own_size() const noexcept {
    return typing_member_aliases.own_size() + typing_module_aliases.own_size() + typevar_names.own_size();
  }
  [[nodiscard]] std::size_t inherited_size() const noexcept {
    return typing_member_aliases.inherited_size() + typing_module_aliases.inherited_size() +
           typevar_names.inherited_size();
  }
  // Every layer's values made inherited; how many there are.
  std::size_t share() { return typing_member_aliases.share() + typing_module_aliases.share() + typevar_names.share(); }
};

}  // namespace zorbek::discovery
