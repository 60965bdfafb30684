/*
 * Finds keyword arguments a call can do without and writes the shortened call as a replacement.
 * `collect_optional_keyword_facts` records the parameter layout of top-level defs and drops names
 * that cannot be traced, `removable_keyword_indexes` replays Python's argument binding for one
 * call against that layout, and `emit_optional_keyword_candidates` rebuilds the call text from
 * source spans. The indexes passed between the last two are positions in the call's keyword list,
 * so both must get the same call.
 */
#include "discovery/optional_keywords.hpp"

#include "discovery/binding_lookups.hpp"
#include "discovery/candidate_build.hpp"
#include "discovery/candidate_collector.hpp"
#include "discovery/name_refs.hpp"
#include "discovery/pure_expr.hpp"

namespace zorbek::discovery {

namespace py = ::zorbek::python;

namespace {

// A decorator could put a different callable behind the name, and `*args` or `**kwargs` would
// accept arguments that the parameter table has no entry for.
bool qualifies(const py::FunctionDef& def) noexcept {
  return !def.is_async && def.decorators.empty() && def.type_params == nullptr && def.parameters->vararg == nullptr &&
         def.parameters->kwarg == nullptr;
}

// Nothing when cancelled.
std::optional<FunctionDefaults> function_defaults(const py::FunctionDef& def, AnalysisCancellation cancel) {
  const py::Parameters& p = *def.parameters;
  FunctionDefaults out;
  out.start = def.range.start;
  out.end = def.range.end;
  out.first_keyword_index = static_cast<std::uint32_t>(p.posonlyargs.size());
  out.positional_count = static_cast<std::uint32_t>(p.posonlyargs.size() + p.args.size());
  // The group order fixes the numbering: `def f(a, /, b, *, c=1)` gives a=0, b=1, c=2,
  // `has_default` {false, false, true}, `first_keyword_index` 1 and `positional_count` 2.
  for (const py::Nodes<const py::ParameterWithDefault> group : {p.posonlyargs, p.args, p.kwonlyargs}) {
    for (const py::ParameterWithDefault* parameter : group) {
      if (cancel.cancelled()) {
        return std::nullopt;
      }
      // The index is the size before the push below, so the two statements must keep this order.
      out.parameter_index.insert_or_assign(std::string(parameter->parameter->name->text),
                                           static_cast<std::uint32_t>(out.has_default.size()));
      out.has_default.push_back(parameter->default_value != nullptr);
    }
  }
  return out;
}

bool is_pure(const py::Expr& e, AnalysisCancellation cancel) {
  PureExprVisitor visitor(cancel, RejectGenerators::no);
  visitor.visit_expr(e);
  return visitor.ok;
}

}  // namespace

std::optional<OptionalKeywordFacts> collect_optional_keyword_facts(py::Nodes<const py::Stmt> body,
                                                                   AnalysisCancellation cancel) {
  OptionalKeywordFacts facts;
  for (const py::Stmt* stmt : body) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
    const auto* def = py::as<py::FunctionDef>(stmt);
    if (def == nullptr || !qualifies(*def)) {
      continue;
    }
    std::optional<FunctionDefaults> defaults = function_defaults(*def, cancel);
    if (!defaults) {
      return std::nullopt;
    }
    facts.functions.insert_or_assign(std::string(def->name->text), std::move(*defaults));
  }
  if (facts.functions.empty()) {
    return facts;
  }
  NameHashSet extra;
  NameSet watched;
  for (const auto& [name, defaults] : facts.functions) {
    extra.insert(name);
    watched.insert(name);
  }
  facts.binding_facts = analyze_bindings(body, extra);
  NameRefsVisitor refs(watched, cancel);
  for (const py::Stmt* stmt : body) {
    refs.visit_stmt(*stmt);
  }
  // An interrupted walk may have missed references, so this test comes before `dynamic` and
  // `referenced` are read.
  if (refs.stopped || cancel.cancelled()) {
    return std::nullopt;
  }
  if (refs.dynamic) {
    facts.functions.clear();
    return facts;
  }
  std::erase_if(facts.functions, [&](const auto& entry) {
    return refs.referenced.contains(entry.first) || !namespace_name_known(facts.binding_facts, entry.first);
  });
  return facts;
}

std::optional<std::vector<std::size_t>> removable_keyword_indexes(const OptionalKeywordFacts& facts,
                                                                  const py::Call& call, AnalysisCancellation cancel) {
  const auto* callee = py::as<py::Name>(call.func);
  if (callee == nullptr || facts.functions.empty()) {
    return std::nullopt;
  }
  const auto found = facts.functions.find(callee->id);
  if (found == facts.functions.end()) {
    return std::nullopt;
  }
  const FunctionDefaults& e = found->second;
  // A call inside the def's own body starts before `e.end`, so recursive calls are left out, as
  // are calls placed earlier in the file.
  if (call.range.start < e.end || !namespace_binding_at(facts.binding_facts, *callee, callee->id)) {
    return std::nullopt;
  }
  const py::Arguments& arguments = *call.arguments;
  if (arguments.args.size() > e.positional_count) {
    return std::nullopt;
  }
  // `*items` supplies an unknown number of values, so the arguments could not be matched to
  // parameter positions.
  for (const py::Expr* arg : arguments.args) {
    if (arg->kind == py::NodeKind::Starred) {
      return std::nullopt;
    }
  }
  std::vector<bool> bound(e.has_default.size(), false);
  // Positional arguments fill from index 0, and the size check above keeps them out of the
  // keyword-only slots.
  std::fill_n(bound.begin(), std::min(bound.size(), arguments.args.size()), true);
  std::vector<std::size_t> out;
  for (std::size_t u = 0; u < arguments.keywords.size(); ++u) {
    if (cancel.cancelled()) {
      return std::nullopt;
    }
    const py::Keyword& keyword = *arguments.keywords[u];
    // A null `arg` is `**mapping`, whose keys are not known here.
    if (keyword.arg == nullptr || e.parameter_index.empty()) {
      return std::nullopt;
    }
    const auto index = e.parameter_index.find(keyword.arg->text);
    if (index == e.parameter_index.end()) {
      return std::nullopt;
    }
    const std::uint32_t p = index->second;
    // Positional-only parameters cannot be passed by name, and a parameter bound twice makes the
    // call fail already.
    if (p < e.first_keyword_index || bound[p]) {
      return std::nullopt;
    }
    bound[p] = true;
    if (e.has_default[p]) {
      out.push_back(u);
    }
  }
  // A required parameter left unbound means the call fails as written. For `def f(a, b=1, *, c=2)`
  // and `f(0, c=5, b=3)`, `bound` starts as {true, false, false}, both keywords fill their slots,
  // and the result is {0, 1}.
  for (std::size_t p = 0; p < bound.size(); ++p) {
    if (!bound[p] && !e.has_default[p]) {
      return std::nullopt;
    }
  }
  return out;
}

void emit_optional_keyword_candidates(CandidateCollector& collector, const py::Call& call,
                                      const std::vector<std::size_t>& removable) {
  const std::string_view source = collector.inputs().source;
  const AnalysisCancellation cancel = collector.cancellation();
  const py::Arguments& arguments = *call.arguments;
  const std::optional<std::string_view> callee = span_text(source, call.func->range.start, call.func->range.end);
  if (!callee || cancel.cancelled()) {
    return;
  }
  std::string positional;
  for (const py::Expr* arg : arguments.args) {
    const std::optional<std::string_view> text = span_text(source, arg->range.start, arg->range.end);
    if (!text) {
      return;
    }
    // The parentheses keep a bare generator argument valid next to the comma.
    positional += '(';
    positional += *text;
    positional += "),";
  }
  std::vector<std::string> keywords;
  keywords.reserve(arguments.keywords.size());
  for (const py::Keyword* keyword : arguments.keywords) {
    if (keyword->arg == nullptr) {
      return;
    }
    const std::optional<std::string_view> name = span_text(source, keyword->arg->range.start, keyword->arg->range.end);
    const std::optional<std::string_view> value =
        span_text(source, keyword->value->range.start, keyword->value->range.end);
    if (!name || !value) {
      return;
    }
    keywords.push_back(std::string(*name) + "=(" + std::string(*value) + "),");
  }
  const std::uint64_t max_candidates = collector.inputs().request.max_candidates;
  std::uint64_t emitted = 0;
  for (const std::size_t c : removable) {
    if (cancel.cancelled()) {
      return;
    }
    // Dropping an impure value would also drop its side effects, so that keyword is skipped and
    // the others are still tried.
    if (!is_pure(*arguments.keywords[c]->value, cancel)) {
      continue;
    }
    // Tested before emitting and with `>`, so a limit of 2 lets three candidates through.
    if (emitted > max_candidates) {
      return;
    }
    std::string replacement = "(";
    replacement += *callee;
    replacement += '(';
    replacement += positional;
    // For `f(1, x=2, y=3)` and index 0 the finished text is `(f((1),y=(3),))`.
    for (std::size_t k = 0; k < keywords.size(); ++k) {
      if (k != c) {
        replacement += keywords[k];
      }
    }
    replacement += "))";
    collector.emit_candidate(call.range.start, call.range.end, std::move(replacement),
                             core::MutationOperator::optional_keyword_delete, call.range.start);
    ++emitted;
  }
}

}  // namespace zorbek::discovery
