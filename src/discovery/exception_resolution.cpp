/*
 * Walks a module's statements, tries to read the class at each raise and except site it reaches as
 * a dotted name, and emits one candidate per replacement chosen for that name. Functions and
 * classes extend shared state on entry (hidden local names, the outermost function's start, the
 * class name used for mangling, the disabled flag) and restore it on exit, so sibling definitions
 * do not affect each other. Sites that cannot be handled go to the skip counts. Cancellation ends
 * the walk and withholds those counts.
 */
#include "discovery/exception_resolution.hpp"

#include <fmt/format.h>

#include <limits>

#include "discovery/exception_scopes.hpp"
#include "discovery/hierarchy_builder.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {
namespace {

namespace py = ::zorbek::python;

bool is_private_segment(std::string_view segment) {
  return segment.size() >= 2 && segment.starts_with("__") && !segment.ends_with("__");
}

// Tests the dot-separated parts one by one, because Python mangles attribute names as well as
// plain ones: `errors.__Base` is private through its second part, `errors.__all__` is not.
bool has_private_segment(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = name.find('.', start);
    if (is_private_segment(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start))) {
      return true;
    }
    if (dot == std::string_view::npos) {
      return false;
    }
    start = dot + 1;
  }
}

class ResolutionVisitor : public Visitor<ResolutionVisitor> {
 public:
  ResolutionVisitor(const ExceptionHierarchySummary& summary, const ModulePath& path, std::uint64_t max_candidates,
                    const AnalysisCancellation& cancel, CandidateCollector& collector)
      : summary_(summary), path_(path), max_candidates_(max_candidates), cancel_(cancel), collector_(collector) {}

  bool stopped = false;
  ExceptionSkipCounts skip_counts;

  void visit_stmt(const py::Stmt& stmt) {
    if (poll_stop_first(stopped, cancel_)) {
      return;
    }
    if (const auto* def = py::as<py::FunctionDef>(&stmt)) {
      visit_function(*def);
    } else if (const auto* cls = py::as<py::ClassDef>(&stmt)) {
      visit_class(*cls);
    } else if (const auto* raise = py::as<py::Raise>(&stmt)) {
      if (raise->exc != nullptr) {
        // `raise E(...)` and `raise E` name the same class, so a call is reduced to its callee and
        // its arguments stay outside the replaced range. A bare `raise` has no site.
        const auto* call = py::as<py::Call>(raise->exc);
        resolve_site(call != nullptr ? *call->func : *raise->exc, ExceptionSiteKind::Raise);
      }
    } else {
      walk_stmt(*this, stmt);
    }
  }

  // Expressions hold no sites.
  void visit_expr(const py::Expr&) {}

  void visit_except_handler(const py::ExceptHandler& handler) {
    if (handler.type != nullptr) {
      resolve_site(*handler.type, ExceptionSiteKind::Except);
    }
    visit_body(handler.body);
  }

 private:
  const ExceptionHierarchySummary& summary_;
  const ModulePath& path_;
  std::uint64_t max_candidates_;
  const AnalysisCancellation& cancel_;
  CandidateCollector& collector_;
  std::optional<std::uint32_t> outer_function_start_;
  std::optional<std::string> class_name_;
  NameSet local_names_;
  bool scope_disabled_ = false;

  void visit_function(const py::FunctionDef& def) {
    NameSet saved_names = local_names_;
    const std::optional<std::uint32_t> saved_start = outer_function_start_;
    const bool saved_disabled = scope_disabled_;
    HierarchyBindingCollector own;
    for (const py::Stmt* s : def.body) {
      hierarchy_visit_stmt(own, *s);
    }
    for_each_parameter(*def.parameters, [&](const py::Parameter& p) { own.names.emplace(p.name->text); });
    // Python mangles private names inside a class, so a local `__E` in a method of class `Foo` is
    // hidden as `_Foo__E` as well as in its written form.
    if (class_name_) {
      for (const std::string& name : own.names) {
        if (std::optional<std::string> mangled = mangle_private_name(*class_name_, name)) {
          local_names_.insert(std::move(*mangled));
        }
      }
    }
    local_names_.insert(own.names.begin(), own.names.end());
    // Only the outermost function sets this, so sites in nested functions keep its start as their
    // `visible_from`.
    if (!outer_function_start_) {
      outer_function_start_ = def.range.start;
    }
    // Nested functions inherit the disabling, since a dynamic namespace or type parameters in an
    // outer function can change what their names mean too.
    scope_disabled_ = scope_disabled_ || own.dynamic || def.type_params != nullptr;
    visit_body(def.body);
    local_names_ = std::move(saved_names);
    outer_function_start_ = saved_start;
    scope_disabled_ = saved_disabled;
  }

  void visit_class(const py::ClassDef& cls) {
    // A generic class is left out whole: its methods yield neither candidates nor skip counts.
    if (cls.type_params != nullptr) {
      return;
    }
    NameSet saved_names = local_names_;
    std::optional<std::string> saved_class = class_name_;
    class_name_ = std::string(cls.name->text);
    local_names_.insert("__class__");
    // Inside the class a private spelling would be mangled and no longer reach the module-level
    // class, so its first part is treated as locally bound: for `errors.__Base` that is `errors`.
    if (const auto spellings = summary_.spellings.find(path_); spellings != summary_.spellings.end()) {
      for (const auto& [key, list] : spellings->second) {
        for (const ClassSpelling& spelling : list) {
          if (has_private_segment(spelling.name)) {
            local_names_.emplace(dotted_head(spelling.name));
          }
        }
      }
    }
    // Only functions standing directly in the class body are entered; a raise in the body itself,
    // or a nested class, yields no site.
    for (const py::Stmt* s : cls.body) {
      if (s->kind == py::NodeKind::FunctionDef) {
        visit_stmt(*s);
      }
    }
    local_names_ = std::move(saved_names);
    class_name_ = std::move(saved_class);
  }

  void count(ExceptionSkipReason reason, std::uint32_t start, std::uint32_t end) {
    auto [it, fresh] = skip_counts.try_emplace(reason, ExceptionSkipCount{0, start, end});
    ExceptionSkipCount& entry = it->second;
    if (entry.count != std::numeric_limits<std::uint64_t>::max()) {
      ++entry.count;
    }
    if (start < entry.first_start) {
      entry.first_start = start;
      entry.first_end = end;
    }
  }

  void resolve_site(const py::Expr& expr, ExceptionSiteKind kind) {
    if (stopped) {
      return;
    }
    const std::uint32_t start = expr.range.start;
    const std::uint32_t end = expr.range.end;
    if (scope_disabled_) {
      count(ExceptionSkipReason::disabled_scope, start, end);
      return;
    }
    const std::optional<std::string> name = expression_dotted_name(expr);
    if (!name) {
      count(ExceptionSkipReason::unsupported_expression, start, end);
      return;
    }
    // Within a function the outermost function's start is the reference offset, whatever the depth
    // of the site; at module level it is the site's own start.
    const std::uint64_t visible_from = outer_function_start_ ? *outer_function_start_ : start;
    const HierarchyReplacementOutcome outcome =
        choose_hierarchy_replacements(summary_, path_, *name, visible_from, kind, local_names_, max_candidates_,
                                      [this] { return cancel_.cancelled(); });
    if (const auto* replacements = std::get_if<HierarchyReplacements>(&outcome)) {
      for (const std::string& replacement : replacements->names) {
        if (cancel_.cancelled()) {
          stopped = true;
          return;
        }
        collector_.emit_candidate(start, end, replacement, core::MutationOperator::exception_hierarchy, start);
      }
    } else if (const auto* skipped = std::get_if<HierarchySkipped>(&outcome)) {
      count(skipped->reason, start, end);
    }
  }
};

}  // namespace

std::optional<ExceptionSkipCounts> resolve_exception_types(
    const ExceptionHierarchySummary& summary, const ModulePath& path, python::Nodes<const python::Stmt> body,
    std::uint64_t max_candidates, const AnalysisCancellation& cancel, CandidateCollector& collector) {
  ResolutionVisitor visitor(summary, path, max_candidates, cancel, collector);
  for (const py::Stmt* stmt : body) {
    visitor.visit_stmt(*stmt);
  }
  // The extra flag check catches a cancellation that came after the last poll, including one that
  // cut a replacement choice short without setting `stopped`.
  if (visitor.stopped || cancel.cancelled()) {
    return std::nullopt;
  }
  return std::move(visitor.skip_counts);
}

std::string exception_skip_message(const ExceptionSkipCounts& counts) {
  std::string out = "exception hierarchy: analysis skipped (";
  bool first = true;
  for (const auto& [reason, entry] : counts) {
    if (!first) {
      out += ", ";
    }
    first = false;
    out += fmt::format("{}={}", exception_skip_reason_text(reason), entry.count);
  }
  out += ")";
  return out;
}

}  // namespace zorbek::discovery
