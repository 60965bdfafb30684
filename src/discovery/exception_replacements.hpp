#pragma once
// The replacement choice of the exception_hierarchy operator for one raise
// or except site: the names, as they can be written at that point of the
// module, of the classes next to the site's class in the project's
// hierarchy (its parent, its siblings, its children); or why the site was
// skipped; or nothing, when the site is no case for this operator.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "discovery/hierarchy_summary.hpp"
#include "discovery/name_sets.hpp"

namespace zorbek::discovery {

enum class ExceptionSiteKind : std::uint8_t { Raise, Except };

// In the order the skip counts are reported; the text of each is its name.
enum class ExceptionSkipReason : std::uint8_t {
  disabled_scope,
  unsupported_expression,
  unresolved_binding,
  untrusted_module,
};

[[nodiscard]] std::string_view exception_skip_reason_text(ExceptionSkipReason reason) noexcept;

struct HierarchyReplacements {
  std::vector<std::string> names;  // ascending, unique, never empty
};
struct HierarchySkipped {
  ExceptionSkipReason reason;
};
struct HierarchyIgnored {};

using HierarchyReplacementOutcome = std::variant<HierarchyReplacements, HierarchySkipped, HierarchyIgnored>;

// `name` is the site's dotted name, `visible_from` the offset from which a
// module-level binding counts as visible, `local_names` the names bound in
// the enclosing function scopes. At most `max_candidates` + 1 names (the
// smallest) are kept. `cancelled` is asked once per related class; a yes
// ends the choice with the names chosen so far.
[[nodiscard]] HierarchyReplacementOutcome choose_hierarchy_replacements(
    const ExceptionHierarchySummary& summary, std::string_view path, std::string_view name, std::uint64_t visible_from,
    ExceptionSiteKind kind, const NameSet& local_names, std::uint64_t max_candidates,
    const std::function<bool()>& cancelled);

}  // namespace zorbek::discovery
