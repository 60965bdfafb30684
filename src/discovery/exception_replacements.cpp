/*
 * Picks other exception classes of the analysed hierarchy to put in place of the one named at a
 * site. choose_hierarchy_replacements first settles which class the name means, then gathers its
 * parent, siblings and children and keeps those that can be spelled at that point. It tells sites
 * it could not judge, which are skipped with a reason, from sites that have nothing to offer,
 * which are ignored.
 */
#include "discovery/exception_replacements.hpp"

#include <limits>
#include <set>

#include "discovery/hierarchy_resolve.hpp"

namespace zorbek::discovery {

std::string_view exception_skip_reason_text(ExceptionSkipReason reason) noexcept {
  switch (reason) {
    case ExceptionSkipReason::disabled_scope: return "disabled_scope";
    case ExceptionSkipReason::unsupported_expression: return "unsupported_expression";
    case ExceptionSkipReason::unresolved_binding: return "unresolved_binding";
    case ExceptionSkipReason::untrusted_module: return "untrusted_module";
  }
  return "unresolved_binding";
}

HierarchyReplacementOutcome choose_hierarchy_replacements(const ExceptionHierarchySummary& summary,
                                                          std::string_view path, std::string_view name,
                                                          std::uint64_t visible_from, ExceptionSiteKind kind,
                                                          const NameSet& local_names, std::uint64_t max_candidates,
                                                          const std::function<bool()>& cancelled) {
  if (local_names.contains(dotted_head(name))) {
    return HierarchySkipped{ExceptionSkipReason::unresolved_binding};
  }
  if (const auto module = summary.modules.find(path); module != summary.modules.end() && module->second.dynamic) {
    return HierarchySkipped{ExceptionSkipReason::untrusted_module};
  }
  const std::optional<ClassKey> site_class = resolve_exception_class(summary, path, name, visible_from);
  if (!site_class) {
    // A builtin is understood but did not resolve to a class of this hierarchy, so it is ignored,
    // not reported as unresolved.
    if (resolve_builtin_exception(summary.modules, path, name, visible_from)) {
      return HierarchyIgnored{};
    }
    return HierarchySkipped{ExceptionSkipReason::unresolved_binding};
  }
  const auto info = summary.classes.find(*site_class);
  if (info == summary.classes.end()) {
    return HierarchySkipped{ExceptionSkipReason::unresolved_binding};
  }
  if (kind == ExceptionSiteKind::Raise && !info->second.raise_safe) {
    return HierarchyIgnored{};
  }

  // The pointers refer into summary, which must not change meanwhile. Their order is free, since
  // chosen sorts by name; the site's own class can turn up among its parent's children and is
  // dropped in the loop.
  std::vector<const ClassKey*> related;
  if (const std::optional<ClassKey>& parent = info->second.parent) {
    related.push_back(&*parent);
    if (const auto siblings = summary.children.find(*parent); siblings != summary.children.end()) {
      for (const ClassKey& sibling : siblings->second) {
        related.push_back(&sibling);
      }
    }
  }
  if (const auto children = summary.children.find(*site_class); children != summary.children.end()) {
    for (const ClassKey& child : children->second) {
      related.push_back(&child);
    }
  }

  const std::uint64_t keep =
      max_candidates == std::numeric_limits<std::uint64_t>::max() ? max_candidates : max_candidates + 1;
  const auto spellings = summary.spellings.find(path);
  std::set<std::string> chosen;
  for (const ClassKey* relative : related) {
    if (cancelled()) {
      // Names chosen before a cancellation are still returned.
      break;
    }
    if (*relative == *site_class) {
      continue;
    }
    if (kind == ExceptionSiteKind::Raise) {
      const auto relative_info = summary.classes.find(*relative);
      if (relative_info == summary.classes.end() || !relative_info->second.raise_safe) {
        continue;
      }
    }
    if (spellings == summary.spellings.end()) {
      continue;
    }
    const auto listed = spellings->second.find(*relative);
    if (listed == spellings->second.end()) {
      continue;
    }
    // The first spelling already bound at the site and not hidden by a local name wins, so a
    // relative adds at most one name.
    for (const ClassSpelling& spelling : listed->second) {
      if (spelling.offset <= visible_from && !local_names.contains(dotted_head(spelling.name))) {
        chosen.insert(spelling.name);
        // Dropping the last keeps the names that sort first: with a limit of 1, keep is 2, and C,
        // A, B in turn leave A and B.
        if (chosen.size() > keep) {
          chosen.erase(std::prev(chosen.end()));
        }
        break;
      }
    }
  }
  if (chosen.empty()) {
    return HierarchyIgnored{};
  }
  return HierarchyReplacements{std::vector<std::string>(chosen.begin(), chosen.end())};
}

}  // namespace zorbek::discovery
