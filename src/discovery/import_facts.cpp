/*
 * Works out which names of a Python module surely stand for a tracked standard module or a member
 * of one, then uses that to rewrite `operator` references and to recognise removable conversion
 * calls. Building walks the tree with ImportFactsVisitor, which counts bindings and records
 * imports, and, if a binding survives the count, again with ImportUseVisitor, which gathers uses
 * made directly in class bodies. The resulting tables are only read by the queries, which reach
 * trusted bindings through import_facts_lookup and resolve_name_binding. A cancelled walk leaves
 * partial tables, so the builders test the flag after each walk and return nothing.
 */
#include "discovery/import_facts.hpp"

#include <algorithm>

#include "discovery/namespace_checks.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

// Orders by start, then by end. The end matters because `operator.add` at [4, 16) and its inner
// `operator` at [4, 12) share a start. Sorting and binary search of the class-level uses must both
// use this order.
bool range_less(const py::Range& a, const py::Range& b) noexcept {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// One row of the operator-function table: a function of `operator`, its
// dunder alias (empty when it has none) and what it is replaced by. A
// replacement beginning with "(" is a lambda that stands for the whole
// reference.
struct OperatorFunctionRow {
  std::string_view name;
  std::string_view alias;
  std::string_view replacement;
};

// A partner takes as many arguments as the function it replaces, so the edited call keeps a valid
// shape. Pairs need not be symmetric: `mul` gives `truediv` and back, but `pow` gives `mul`. A
// replacement that is not a lambda is the `name` of another row, which
// operator_function_replacement relies on to find the partner's alias.
constexpr OperatorFunctionRow k_operator_functions[] = {
    {"eq", "__eq__", "ne"},
    {"ne", "__ne__", "eq"},
    {"lt", "__lt__", "le"},
    {"le", "__le__", "lt"},
    {"gt", "__gt__", "ge"},
    {"ge", "__ge__", "gt"},
    {"add", "__add__", "sub"},
    {"sub", "__sub__", "add"},
    {"mul", "__mul__", "truediv"},
    {"truediv", "__truediv__", "mul"},
    {"floordiv", "__floordiv__", "mod"},
    {"mod", "__mod__", "floordiv"},
    {"pow", "__pow__", "mul"},
    {"matmul", "__matmul__", "mul"},
    {"and_", "__and__", "or_"},
    {"or_", "__or__", "and_"},
    {"lshift", "__lshift__", "rshift"},
    {"rshift", "__rshift__", "lshift"},
    {"xor", "__xor__", "and_"},
    {"neg", "__neg__", "pos"},
    {"pos", "__pos__", "neg"},
    {"abs", "__abs__", "neg"},
    {"index", "__index__", "pos"},
    {"inv", "__inv__", "pos"},
    {"invert", "__invert__", "pos"},
    {"not_", "__not__", "truth"},
    {"truth", "", "not_"},
    {"is_", "", "is_not"},
    {"is_not", "", "is_"},
    {"is_none", "", "is_not_none"},
    {"is_not_none", "", "is_none"},
    {"iadd", "__iadd__", "isub"},
    {"isub", "__isub__", "iadd"},
    {"imul", "__imul__", "itruediv"},
    {"itruediv", "__itruediv__", "imul"},
    {"ifloordiv", "__ifloordiv__", "imod"},
    {"imod", "__imod__", "ifloordiv"},
    {"ipow", "__ipow__", "imul"},
    {"imatmul", "__imatmul__", "imul"},
    {"iand", "__iand__", "ior"},
    {"ior", "__ior__", "iand"},
    {"ilshift", "__ilshift__", "irshift"},
    {"irshift", "__irshift__", "ilshift"},
    {"ixor", "__ixor__", "iand"},
    {"concat", "__concat__", "iconcat"},
    {"iconcat", "__iconcat__", "concat"},
    {"countOf", "", "indexOf"},
    {"indexOf", "", "countOf"},
    {"getitem", "__getitem__", "contains"},
    {"contains", "__contains__", "(lambda container, item, /: item not in container)"},
    {"setitem", "__setitem__", "(lambda container, key, value, /: None)"},
    {"delitem", "__delitem__", "(lambda container, key, /: None)"},
    {"call", "__call__", "(lambda target, /, *args, **kwargs: None)"},
};

// The standard classes whose call the conversion-call operator may remove:
// enumerations whose members are plain numbers underneath, and the two
// number classes.
struct ConversionClassRow {
  std::string_view module;
  // Compared with the imported name, not the local one: after `from decimal import Decimal as D` a
  // call of `D` matches `Decimal`.
  std::string_view member;
};

// A row takes effect only if its module is also in k_stdlib_conversion_modules, because imports of
// other modules are never recorded and so never resolve.
constexpr ConversionClassRow k_conversion_classes[] = {
    {"re", "RegexFlag"},         {"ssl", "Options"},        {"ssl", "VerifyMode"},       {"ssl", "TLSVersion"},
    {"ssl", "VerifyFlags"},      {"ssl", "SSLErrorNumber"}, {"ssl", "AlertDescription"}, {"http", "HTTPStatus"},
    {"socket", "MsgFlag"},       {"socket", "SocketKind"},  {"socket", "AddressInfo"},   {"socket", "AddressFamily"},
    {"signal", "Signals"},       {"signal", "Handlers"},    {"signal", "Sigmasks"},      {"decimal", "Decimal"},
    {"inspect", "BufferFlags"},  {"calendar", "Day"},       {"calendar", "Month"},       {"fractions", "Fraction"},
    {"annotationlib", "Format"},
};

const OperatorFunctionRow* find_operator_function(std::string_view member) noexcept {
  for (const OperatorFunctionRow& row : k_operator_functions) {
    // The test for an empty alias keeps an empty `member` from matching the first row that has no
    // alias.
    if (row.name == member || (!row.alias.empty() && row.alias == member)) {
      return &row;
    }
  }
  return nullptr;
}

}  // namespace

// ---- The collecting pass ----------------------------------------------------

void ImportFactsVisitor::visit_body(py::Nodes<const py::Stmt> body) {
  for (const py::Stmt* stmt : body) {
    // Once the walk is stopped each level returns early and the tables stay incomplete. The caller
    // has to look at `stopped` before it reads them.
    if (poll_stop_first(stopped, cancel_)) {
      return;
    }
    visit_statement(*stmt);
  }
}

void ImportFactsVisitor::visit_statement(const py::Stmt& stmt) {
  // Saved here and restored at the end, so that statements after a nested def or class see the
  // state of their own scope again.
  const bool outer_in_function = in_function;
  if (const auto* function = py::as<py::FunctionDef>(&stmt)) {
    // Counts are kept per name for the whole file, not per scope. A method called `add` anywhere
    // is enough to make a top-level `from operator import add` untrusted.
    count_binding(function->name->text);
    in_function = true;
  } else if (const auto* cls = py::as<py::ClassDef>(&stmt)) {
    // A class body inside a function is class level again, so a bare `x: T` there is a declaration
    // and not a binding.
    in_function = false;
    count_binding(cls->name->text);
    class_ranges.push_back(cls->range);
  } else if (const auto* annotated = py::as<py::AnnAssign>(&stmt)) {
    // `x: T` at module or class level declares, it does not bind.
    if (annotated->value == nullptr && py::as<py::Name>(annotated->target) != nullptr && !in_function) {
      // Only the annotation is walked. Visiting the target would count it as a binding, and `add:
      // Callable` next to `from operator import add` would raise the count to 2 and lose the
      // import. Returning here is fine because neither `depth` nor `in_function` has been changed
      // yet.
      visit_expr(*annotated->annotation);
      return;
    }
  } else if (const auto* import = py::as<py::Import>(&stmt)) {
    for (const py::Alias* alias : import->names) {
      // `import http.client` binds `http`, while `import http.client as h` binds `h`. The full
      // name is what gets compared with the tracked list, so the first form records no alias, but
      // it still counts `http`; together with a plain `import http` the count is 2 and neither is
      // trusted.
      const std::string_view bound =
          alias->asname != nullptr ? alias->asname->text : dotted_first_component(alias->name->text);
      count_binding(bound);
      if (std::optional<std::string_view> module = tracked_module(alias->name->text)) {
        record_alias(bound, *module, std::nullopt, stmt.range);
      }
    }
  } else if (const auto* from = py::as<py::ImportFrom>(&stmt)) {
    visit_import_from(*from);
  } else if (const auto* global = py::as<py::Global>(&stmt)) {
    for (const py::Identifier* name : global->names) {
      // A `global` or `nonlocal` line assigns nothing itself, but it announces that an inner scope
      // may rebind the name, so it counts as a further binding.
      count_binding(name->text);
    }
  } else if (const auto* nonlocal = py::as<py::Nonlocal>(&stmt)) {
    for (const py::Identifier* name : nonlocal->names) {
      count_binding(name->text);
    }
  }
  // Raised only after the import branches have run, so record_alias sees 0 for an import that is
  // itself a top-level statement and 1 for one inside a top-level `if` or `def`.
  ++depth;
  walk_stmt(*this, stmt);
  --depth;
  in_function = outer_in_function;
}

void ImportFactsVisitor::visit_import_from(const py::ImportFrom& from) {
  // Relative imports are never tracked: `from .operator import add` names a project module. Their
  // names are still counted as bindings.
  const bool absolute = from.level == 0 && from.module != nullptr;
  const std::optional<std::string_view> module = absolute ? tracked_module(from.module->text) : std::nullopt;
  for (const py::Alias* alias : from.names) {
    const std::string_view name = alias->name->text;
    if (absolute) {
      // Tested at the import because an `as` name would hide the function from the check of loaded
      // names in visit_expr.
      if ((module || from.module->text == "builtins") && is_dynamic_namespace_name(name)) {
        dynamic = true;
      } else if (from.module->text == "sys" && name == "modules") {
        dynamic = true;
      }
    }
    // Holds for relative star imports too. The names such an import binds are not in the text, so
    // they cannot be counted and no count could be relied on.
    if (name == "*") {
      dynamic = true;
    }
    const std::string_view bound = alias->asname != nullptr ? alias->asname->text : name;
    count_binding(bound);
    if (module) {
      record_alias(bound, *module, name, from.range);
    }
  }
}

std::optional<std::string_view> ImportFactsVisitor::tracked_module(std::string_view module) const noexcept {
  for (std::string_view tracked : tracked_) {
    if (tracked == module) {
      // Returns the list's own text, not the argument, so the view does not depend on the syntax
      // tree.
      return tracked;
    }
  }
  return std::nullopt;
}

void ImportFactsVisitor::record_alias(std::string_view bound, std::string_view module,
                                      std::optional<std::string_view> member, py::Range statement) {
  if (!member) {
    module_import_names.insert(bound);
  }
  auto sources = import_sources.find(bound);
  if (sources == import_sources.end()) {
    sources = import_sources.emplace(std::string(bound), ImportSources{}).first;
  }
  // The sources are recorded at any depth and are not filtered by the binding count. They answer
  // what a name may refer to, while `bindings` answers what it surely refers to.
  if (!member) {
    sources->second.modules.emplace(module);
  } else {
    auto members = sources->second.members.find(module);
    if (members == sources->second.members.end()) {
      members = sources->second.members.emplace(std::string(module), NameSet{}).first;
    }
    members->second.emplace(*member);
  }
  // An import inside a function, class or conditional block may not have run, or may bind in
  // another scope, so it never becomes a binding.
  if (depth == 0) {
    ImportBinding binding{member ? std::optional<std::string>(*member) : std::nullopt, std::string(module),
                          statement.start, statement.end};
    // Overwriting loses nothing that matters: a name imported twice has a count of at least 2 and
    // is erased before the facts are returned.
    bindings.insert_or_assign(std::string(bound), std::move(binding));
  }
}

void ImportFactsVisitor::visit_expr(const py::Expr& expr) {
  if (poll_stop_first(stopped, cancel_)) {
    return;
  }
  if (const auto* name = py::as<py::Name>(&expr)) {
    if (name->ctx == py::ExprContext::Load) {
      // A tracked module found here, as in `f(operator)`, empties the facts later, since whoever
      // receives the module object could change it.
      bare_read_names.insert(name->id);
      if (is_dynamic_namespace_name(name->id)) {
        dynamic = true;
      }
    } else {
      // Reached for stores and deletions alike, so `del add` also makes an imported `add`
      // untrusted.
      count_binding(name->id);
    }
    return;
  }
  if (const auto* attribute = py::as<py::Attribute>(&expr)) {
    // The object is not looked at: `x.modules` on any value counts as dynamic, which catches
    // `sys.modules` under whatever name `sys` was imported.
    if (is_dynamic_namespace_name(attribute->attr->text) || attribute->attr->text == "modules") {
      dynamic = true;
    }
    if (const auto* object = py::as<py::Name>(attribute->value)) {
      // `m.x` reads through the module without reading the module object;
      // `m.x = ...` and `del m.x` change the module itself.
      if (attribute->ctx != py::ExprContext::Load) {
        attribute_written_names.insert(object->id);
      }
      // The object name must not be visited. Otherwise each `operator.add` would list `operator`
      // as a bare read, and the facts of any file using the module this way would be emptied.
      return;
    }
  }
  walk_expr(*this, expr);
}

void ImportFactsVisitor::visit_parameter(const py::Parameter& parameter) {
  if (poll_stop_first(stopped, cancel_)) {
    return;
  }
  // Parameter names are identifiers and not Name expressions, so visit_expr would not count them.
  // The same goes for the handler, type parameter and pattern names below.
  count_binding(parameter.name->text);
  if (parameter.annotation != nullptr) {
    visit_annotation(*parameter.annotation);
  }
}

void ImportFactsVisitor::visit_except_handler(const py::ExceptHandler& handler) {
  if (handler.name != nullptr) {
    // `except E as add` binds `add`, and Python deletes the name again when the handler ends.
    count_binding(handler.name->text);
  }
  walk_except_handler(*this, handler);
}

void ImportFactsVisitor::visit_type_param(const py::TypeParam& param) {
  if (const auto* type_var = py::as<py::TypeVar>(&param)) {
    count_binding(type_var->name->text);
  } else if (const auto* spec = py::as<py::ParamSpec>(&param)) {
    count_binding(spec->name->text);
  } else if (const auto* tuple = py::as<py::TypeVarTuple>(&param)) {
    count_binding(tuple->name->text);
  }
  walk_type_param(*this, param);
}

void ImportFactsVisitor::visit_pattern(const py::Pattern& pattern) {
  if (const auto* capture = py::as<py::MatchAs>(&pattern); capture != nullptr && capture->name != nullptr) {
    count_binding(capture->name->text);
  } else if (const auto* star = py::as<py::MatchStar>(&pattern); star != nullptr && star->name != nullptr) {
    count_binding(star->name->text);
  } else if (const auto* mapping = py::as<py::MatchMapping>(&pattern); mapping != nullptr && mapping->rest != nullptr) {
    count_binding(mapping->rest->text);
  }
  // The walk goes on after the count because patterns nest: `[a, *rest] as whole` binds `whole`
  // here and the other two names in the patterns inside.
  walk_pattern(*this, pattern);
}

// ---- The class-level use pass -----------------------------------------------

void ImportUseVisitor::visit_body(py::Nodes<const py::Stmt> body) {
  for (const py::Stmt* stmt : body) {
    if (poll_stop_first(stopped, cancel_)) {
      return;
    }
    visit_statement(*stmt);
  }
}

void ImportUseVisitor::visit_statement(const py::Stmt& stmt) {
  const Mode outer = mode_;
  if (const auto* function = py::as<py::FunctionDef>(&stmt)) {
    // Decorators, type parameters, parameters and the return annotation are visited in the outer
    // mode, because a method's decorator and defaults are evaluated in the class body. Only the
    // body switches to Function, which is why the parts are visited by hand and not with one
    // walk_stmt call.
    for (const py::Decorator* decorator : function->decorators) {
      visit_decorator(*decorator);
    }
    if (function->type_params != nullptr) {
      visit_type_params(*function->type_params);
    }
    visit_parameters(*function->parameters);
    if (function->returns != nullptr) {
      visit_annotation(*function->returns);
    }
    mode_ = Mode::Function;
    visit_body(function->body);
  } else if (const auto* cls = py::as<py::ClassDef>(&stmt)) {
    for (const py::Decorator* decorator : cls->decorators) {
      visit_decorator(*decorator);
    }
    if (cls->type_params != nullptr) {
      visit_type_params(*cls->type_params);
    }
    if (cls->arguments != nullptr) {
      // Bases and keywords are evaluated outside the new class, so they are visited before the
      // mode becomes Class. At module level `class C(Base)` records no use of `Base`.
      visit_arguments(*cls->arguments);
    }
    mode_ = Mode::Class;
    visit_body(cls->body);
  } else {
    walk_stmt(*this, stmt);
  }
  // Needed in all cases, since a body visit changes the mode and the next sibling statement
  // belongs to the outer scope.
  mode_ = outer;
}

void ImportUseVisitor::visit_expr(const py::Expr& expr) {
  if (poll_stop_first(stopped, cancel_)) {
    return;
  }
  using K = py::NodeKind;
  const Mode outer = mode_;
  switch (expr.kind) {
    case K::Name:
    case K::Attribute:
      if (mode_ == Mode::Class) {
        // For `operator.add` the walk below also records the inner `operator`, so both ranges end
        // up in the list.
        class_level_uses.push_back(expr.range);
      }
      walk_expr(*this, expr);
      break;
    case K::Lambda: {
      const auto& lambda = static_cast<const py::Lambda&>(expr);
      if (lambda.parameters != nullptr) {
        // Visited before the mode changes: the defaults of a lambda in a class body are evaluated
        // there, its body only when it is called.
        visit_parameters(*lambda.parameters);
      }
      mode_ = Mode::Function;
      visit_expr(*lambda.body);
      break;
    }
    case K::ListComp: {
      const auto& comp = static_cast<const py::ListComp&>(expr);
      // The clauses come before the element although the element stands first in the source,
      // because visit_comprehensions is what switches the mode to Function.
      visit_comprehensions(comp.generators);
      visit_expr(*comp.elt);
      break;
    }
    case K::SetComp: {
      const auto& comp = static_cast<const py::SetComp&>(expr);
      visit_comprehensions(comp.generators);
      visit_expr(*comp.elt);
      break;
    }
    case K::GeneratorExp: {
      const auto& comp = static_cast<const py::GeneratorExp&>(expr);
      visit_comprehensions(comp.generators);
      visit_expr(*comp.elt);
      break;
    }
    case K::DictComp: {
      const auto& comp = static_cast<const py::DictComp&>(expr);
      visit_comprehensions(comp.generators);
      visit_expr(*comp.key);
      visit_expr(*comp.value);
      break;
    }
    default: walk_expr(*this, expr); break;
  }
  mode_ = outer;
}

// The first iterable is evaluated where the comprehension stands; the rest
// runs in the comprehension's own scope. Leaves the mode at Function for the
// element; the caller restores it.
void ImportUseVisitor::visit_comprehensions(py::Nodes<const py::Comprehension> generators) {
  if (generators.empty()) {
    mode_ = Mode::Function;
    return;
  }
  // In a class body, `[f(x) for x in items]` records `items` as a class-level use, but not `f` or
  // `x`.
  visit_expr(*generators.front()->iter);
  mode_ = Mode::Function;
  visit_expr(*generators.front()->target);
  for (const py::Expr* condition : generators.front()->ifs) {
    visit_expr(*condition);
  }
  for (const py::Comprehension* clause : generators.subspan(1)) {
    visit_comprehension(*clause);
  }
}

// ---- Building -------------------------------------------------------------

std::optional<ImportFacts> collect_module_import_facts(py::Nodes<const py::Stmt> body, AnalysisCancellation cancel,
                                                       std::span<const std::string_view> tracked) {
  ImportFactsVisitor collector(tracked, cancel);
  collector.visit_body(body);
  // A flag set after the last poll (or in a file with nothing to poll)
  // still cancels: the caller must never take facts from a cancelled build.
  if (collector.stopped || cancel.cancelled()) {
    // Nothing is not the same as empty facts: empty facts are a valid answer, that no name
    // resolves, while nothing means the question was left open.
    return std::nullopt;
  }
  if (collector.dynamic) {
    // Default facts have no bindings and no import sources, and `dunder_import_usable` is false,
    // so no later query can resolve a name or offer an edit.
    return ImportFacts{};
  }
  // A module object that is passed around or changed may be anything where
  // it is used, so no name of the file is trusted.
  for (std::string_view name : collector.module_import_names) {
    if (collector.attribute_written_names.contains(name) || collector.bare_read_names.contains(name)) {
      return ImportFacts{};
    }
  }
  // The import itself accounts for one binding. Any other count means the name is also bound
  // elsewhere, whether by assignment, parameter, pattern or second import.
  std::erase_if(collector.bindings, [&](const auto& entry) {
    auto count = collector.binding_counts.find(entry.first);
    return count == collector.binding_counts.end() || count->second != 1;
  });

  ImportFacts facts;
  // Without a trusted binding no lookup can succeed, so the class-level uses
  // would change no answer; most files import no tracked module at all.
  if (!collector.bindings.empty()) {
    ImportUseVisitor uses(cancel);
    uses.visit_body(body);
    if (uses.stopped || cancel.cancelled()) {
      return std::nullopt;
    }
    facts.class_level_uses = std::move(uses.class_level_uses);
    // import_facts_lookup runs a binary search over this list, so it must be sorted with the same
    // comparison.
    std::ranges::sort(facts.class_level_uses, range_less);
    facts.class_level_uses.erase(std::unique(facts.class_level_uses.begin(), facts.class_level_uses.end()),
                                 facts.class_level_uses.end());
  }
  // Read when an edit has to write `__import__('operator')`, which would reach the wrong function
  // if the file bound that name itself.
  facts.dunder_import_usable = !collector.binding_counts.contains("__import__");
  std::vector<py::Range>& classes = collector.class_ranges;
  std::ranges::sort(classes, range_less);
  facts.class_starts.reserve(classes.size());
  facts.class_end_max.reserve(classes.size());
  std::uint64_t end_max = 0;
  for (const py::Range& range : classes) {
    // A running maximum, because an outer class can end after a nested one: classes [0, 100) and
    // [10, 20) give the starts 0, 10 and the maxima 100, 100.
    end_max = std::max<std::uint64_t>(end_max, range.end);
    facts.class_starts.push_back(range.start);
    facts.class_end_max.push_back(end_max);
  }
  facts.bindings = std::move(collector.bindings);
  facts.import_sources = std::move(collector.import_sources);
  return facts;
}

std::optional<StdlibConversionFacts> collect_stdlib_conversion_facts(py::Nodes<const py::Stmt> body,
                                                                     AnalysisCancellation cancel) {
  std::optional<ImportFacts> imports = collect_module_import_facts(body, cancel, k_stdlib_conversion_modules);
  if (!imports) {
    return std::nullopt;
  }
  StdlibConversionVisitor<ImportFacts> escapes(*imports, cancel);
  // The second visitor puts its questions to the finished import facts, so they are moved into the
  // result only after its walk is over.
  escapes.visit_body(body);
  if (escapes.stopped || cancel.cancelled()) {
    return std::nullopt;
  }
  return StdlibConversionFacts{std::move(*imports), escapes.decimal_referenced, escapes.fraction_referenced};
}

// ---- Queries ---------------------------------------------------------------

const ImportBinding* import_facts_lookup(const ImportFacts& facts, std::string_view name, std::uint32_t start,
                                         std::uint32_t end) {
  // Matches exact ranges only. The caller has to pass the range of the whole Name or Attribute
  // node, as the class-level pass recorded it.
  if (std::ranges::binary_search(facts.class_level_uses, py::Range{start, end}, range_less)) {
    return nullptr;
  }
  // Inside a class body a "__" name is mangled, so it no longer names the import.
  if (name.size() >= 2 && name.starts_with("__")) {
    // `k` is the number of classes starting at or before the use. If the largest end among them
    // reaches the end of the use, the class with that end encloses it. With classes [0, 100) and
    // [10, 20), a use at [50, 60) gives k = 2 and a maximum of 100, so it is inside. The test
    // looks at the leading underscores alone, so `__add__` is refused there as well.
    const auto k = std::ranges::upper_bound(facts.class_starts, std::uint64_t{start}) - facts.class_starts.begin();
    if (k > 0 && facts.class_end_max[static_cast<std::size_t>(k - 1)] >= end) {
      return nullptr;
    }
  }
  auto found = facts.bindings.find(name);
  return found == facts.bindings.end() ? nullptr : &found->second;
}

std::optional<ResolvedImport> resolve_name_binding(const ImportFacts& facts, const py::Expr& expr) {
  if (const auto* name = py::as<py::Name>(&expr); name != nullptr && name->ctx == py::ExprContext::Load) {
    const ImportBinding* binding = import_facts_lookup(facts, name->id, expr.range.start, expr.range.end);
    // A name bound by `import m` has no member and stands for the module, so it is refused here.
    // The position test refuses uses before the import: with `from operator import add` at [0,
    // 24), a use must start at 24 or later. This includes function bodies written above the
    // import.
    if (binding == nullptr || !binding->member || expr.range.start < binding->end) {
      return std::nullopt;
    }
    return ResolvedImport{binding->module, *binding->member, false, 0, 0};
  }
  const auto* attribute = py::as<py::Attribute>(&expr);
  if (attribute == nullptr || attribute->ctx != py::ExprContext::Load) {
    return std::nullopt;
  }
  const auto* object = py::as<py::Name>(attribute->value);
  if (object == nullptr) {
    return std::nullopt;
  }
  // The class-level test gets the range of the whole attribute, while the name looked up is that
  // of the object before the dot.
  const ImportBinding* binding = import_facts_lookup(facts, object->id, expr.range.start, expr.range.end);
  if (binding == nullptr || binding->member || expr.range.start < binding->end) {
    return std::nullopt;
  }
  // The views point into `facts` and the syntax tree, so the answer must not outlive either. The
  // member's own range lets an edit touch just the part after the dot.
  return ResolvedImport{binding->module, attribute->attr->text, true, attribute->attr->range.start,
                        attribute->attr->range.end};
}

ConversionCallee stdlib_conversion_callee(const ImportFacts& facts, const py::Expr& callee) {
  const auto* attribute = py::as<py::Attribute>(&callee);
  if (attribute == nullptr || attribute->ctx != py::ExprContext::Load) {
    return {};
  }
  // The part before the method may be a Name or an attribute, so `Decimal.from_float` and
  // `decimal.Decimal.from_float` both resolve to the class here.
  std::optional<ResolvedImport> cls = resolve_name_binding(facts, *attribute->value);
  if (!cls) {
    return {};
  }
  const ModuleMember resolved{cls->module, cls->member};
  const bool is_fraction = resolved == k_fraction_class;
  if (!is_fraction && resolved != k_decimal_class) {
    return {};
  }
  const std::string_view method = attribute->attr->text;
  // `from_decimal` is accepted for Fraction alone.
  if (method == "from_float" || method == "from_number" || (is_fraction && method == "from_decimal")) {
    return {true, is_fraction};
  }
  return {};
}

bool is_stdlib_conversion_call(const StdlibConversionFacts& facts, const py::Expr& callee) {
  // A direct call such as `Decimal(x)` is accepted from the table whatever the escape flags say;
  // they matter only for the alternative constructors below.
  if (std::optional<ResolvedImport> resolved = resolve_name_binding(facts.imports, callee)) {
    for (const ConversionClassRow& row : k_conversion_classes) {
      if (row.module == resolved->module && row.member == resolved->member) {
        return true;
      }
    }
  }
  // An alternative constructor is removable only while the class is used as
  // nothing but a converter; a type test of the class would see the change.
  const ConversionCallee alternative = stdlib_conversion_callee(facts.imports, callee);
  if (!alternative.matched) {
    return false;
  }
  return alternative.is_fraction ? !facts.fraction_class_escapes : !facts.decimal_class_escapes;
}

std::optional<OperatorFunctionEdit> operator_function_replacement(const ImportFacts& facts, const py::Expr& expr) {
  std::optional<ResolvedImport> resolved = resolve_name_binding(facts, expr);
  if (!resolved) {
    return std::nullopt;
  }
  // The lookup goes by member name and does not test the module, so `facts` must have been
  // collected with `operator` as the sole tracked module.
  const OperatorFunctionRow* row = find_operator_function(resolved->member);
  if (row == nullptr) {
    return std::nullopt;
  }
  std::string_view replacement = row->replacement;
  // True when the reference used the alias. `__add__` finds the row `add`, whose partner `sub` has
  // the alias `__sub__`, so that is written. `__not__` leads to `truth`, which has no alias, so
  // the plain name stays. A lambda matches no row and passes through unchanged.
  if (resolved->member != row->name) {
    // A dunder alias is replaced by the partner's dunder alias where it has one.
    for (const OperatorFunctionRow& partner : k_operator_functions) {
      if (partner.name == replacement) {
        if (!partner.alias.empty()) {
          replacement = partner.alias;
        }
        break;
      }
    }
  }
  if (replacement.starts_with('(')) {
    // The lambda takes the place of the whole reference, module name included, and its parentheses
    // let the call that follows apply to it. It needs no import, so this case comes before the
    // `__import__` test.
    return OperatorFunctionEdit{expr.range.start, expr.range.end, std::string(replacement)};
  }
  if (resolved->via_attribute) {
    // Keeps the module's local name: `op.add` at [30, 36) has its member at [33, 36), and
    // replacing that range gives `op.sub`.
    return OperatorFunctionEdit{resolved->member_start, resolved->member_end, std::string(replacement)};
  }
  if (!facts.dunder_import_usable) {
    return std::nullopt;
  }
  // After `from operator import add` the file need not have a name for `sub`, so the partner is
  // fetched through `__import__`, without adding an import statement.
  return OperatorFunctionEdit{expr.range.start, expr.range.end, "__import__('operator')." + std::string(replacement)};
}

bool import_may_refer_to(const ImportFacts& facts, const py::Expr& expr, std::string_view module,
                         std::string_view member) {
  return references_module_member(facts, expr, ModuleMember{module, member});
}

// ---- The conversion visitor's questions ---------------------------------------

bool ImportFacts::is_alternative_constructor(const py::Expr& callee) const {
  return stdlib_conversion_callee(*this, callee).matched;
}

std::optional<ModuleMember> ImportFacts::resolve_name_binding(const py::Expr& expr) const {
  // The qualification is required: an unqualified call would find this one-argument member and
  // hide the free function.
  std::optional<ResolvedImport> resolved = discovery::resolve_name_binding(*this, expr);
  if (!resolved) {
    return std::nullopt;
  }
  return ModuleMember{resolved->module, resolved->member};
}

// Answers from the unfiltered sources, so a name that is rebound elsewhere or imported inside a
// function still counts. False when the facts were emptied, since the sources are then empty too.
bool ImportFacts::imports_member_as(std::string_view local, std::string_view module, std::string_view member) const {
  auto sources = import_sources.find(local);
  if (sources == import_sources.end()) {
    return false;
  }
  auto members = sources->second.members.find(module);
  return members != sources->second.members.end() && members->second.contains(member);
}

bool ImportFacts::imports_module_as(std::string_view local, std::string_view module) const {
  auto sources = import_sources.find(local);
  return sources != import_sources.end() && sources->second.modules.contains(module);
}

}  // namespace zorbek::discovery
