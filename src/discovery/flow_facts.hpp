#pragma once
// Flow facts: what the flow pass knows, at one point of a module's control
// flow, about the local names that stand for a `typing` / `collections.abc`
// member, for one of those modules, or for a type variable. The facts are
// must-facts: a join keeps only what holds on every path, and a name that
// may have been rebound is forgotten (killed).
//
// This header holds the outcome of a statement's transfer, the context of
// one pass, the binding effects of statements and the kill
// visitors; the state itself is in flow_state.hpp, the transfer in
// flow_pass.hpp.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/binding_lookups.hpp"
#include "discovery/cancellation.hpp"
#include "discovery/flow_state.hpp"
#include "discovery/name_sets.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

// What the transfer of a statement or statement list produces. An absent
// state means no path reaches there.
struct FlowOutcome {
  std::vector<FlowFacts> breaks;
  std::vector<FlowFacts> continues;
  std::vector<FlowFacts> returns;
  std::vector<FlowFacts> raises;
  std::optional<FlowFacts> fallthrough;
  // Where an exception no `raise` wrote may leave (inside a protected region).
  std::optional<FlowFacts> implicit_raises;
};

// One annotation and the facts in force where it stands; borrowed for the
// sink's call only.
struct AnnotationSite {
  std::optional<std::string> symbol;  // the enclosing scopes joined by "."; none at module level
  const python::Expr& annotation;
  const FlowFacts& facts;
};

using AnnotationSink = std::function<void(const python::Expr&, const AnnotationSite&)>;

inline constexpr std::uint8_t k_no_class_parent = 0xff;

// The bodies the flow pass gives a work budget of their own: the module,
// and every class or function body that is not inside a function (what a
// function contains is charged to that function).
enum class FlowScopeKind : std::uint8_t { module, class_body, function };

// What the flow pass does at the edges of a budgeted body: `begun` before
// it, `ended` after it with whether its analysis stayed within its budget
// and the budgets around it. A body past a budget is abandoned, so what it
// reported must not be kept.
struct FlowScopeSink {
  std::function<void()> begun;
  std::function<void(bool within_budget)> ended;
};

// A budgeted body whose analysis passed its budget while its annotations
// were being reported.
struct FlowBudgetSkip {
  FlowScopeKind kind = FlowScopeKind::function;
  std::string scope;         // the enclosing scopes and the class or function, joined by "."; empty for the module
  std::uint32_t start = 0;   // offset of the def or class statement; 0 for the module
  std::uint64_t budget = 0;  // the work it was allowed, in statement visits
  friend bool operator==(const FlowBudgetSkip&, const FlowBudgetSkip&) = default;
};

// The work a budgeted body may take, in statement visits (the unit below):
// a base and a share for each byte of its text. Loops and finally bodies
// make the analysis revisit statements, and distinct states can multiply
// those visits with every nesting level; real code stays far below. Each
// budgeted body spends its allowance on its own statements alone (what a
// function contains is its own), and every analysis of one definition
// spends from the same allowance, so a file's analysis is bounded by the
// sum of its bodies' allowances: by its size.
inline constexpr std::uint64_t k_flow_budget_base = 10'000;
inline constexpr std::uint64_t k_flow_budget_per_byte = 4;

// A budget counts the work done, not only the statements, since the work a
// visit brings grows with the nesting, the facts and the text. A statement's
// visit is one unit, plus one for each `k_flow_bytes_per_unit` bytes of the
// text its transfer reads itself (its expressions, targets, names and
// patterns; the statement lists in it are visits of their own); a walk of a
// whole nested body (the names a try body binds, the declarations of a class
// body) counts its text the same way. Every state an outcome carries past a
// statement around it (each exit state is moved out through every compound
// statement it leaves, so deep nesting multiplies those moves) is one unit,
// and so is every state copied, joined or compared in bulk; copying,
// joining or comparing a state costs one unit more for each
// `k_flow_facts_per_unit` facts of its own it holds, and so does each visit
// whose transfer copies its state (a body's, a definition's, a jump's) a
// bounded number of times. A few facts copied cost what a visit does: each
// is a node and a text allocated.
inline constexpr std::uint64_t k_flow_bytes_per_unit = 64;
inline constexpr std::uint64_t k_flow_facts_per_unit = 4;

// The work of copying, joining or comparing one state: its own facts, since
// what it inherited is shared, not copied (flow_state.hpp).
[[nodiscard]] inline std::uint64_t flow_state_work(const FlowFacts& state) noexcept {
  return 1 + state.own_size() / k_flow_facts_per_unit;
}
// The work of reading `bytes` bytes of text, beyond the visit that reads it.
[[nodiscard]] inline std::uint64_t flow_text_work(std::uint64_t bytes) noexcept {
  return bytes / k_flow_bytes_per_unit;
}

// A budgeted body being analysed.
struct FlowBudgetScope {
  FlowScopeKind kind = FlowScopeKind::module;
  std::uint64_t budget = 0;  // the work it is allowed, in statement visits
  std::uint64_t used = 0;    // the work charged to it so far, earlier analyses of the definition included
  bool recording = true;     // whether its annotations are being reported
  std::optional<std::uint32_t> definition;  // the offset of the def or class statement; none for the module
};

// The state of one flow pass. The transfer functions own and mutate it.
struct FlowContext {
  FlowContext(AnnotationSink sink, AnalysisCancellation cancel_flag) noexcept
      : annotation_sink(std::move(sink)), cancel(cancel_flag) {}

  std::vector<std::string_view> scope_path;
  FlowFacts facts;
  AnnotationSink annotation_sink;
  // While a class body is analysed: the state around the class, which the
  // class's functions see, and the names the body declares global/nonlocal.
  std::optional<FlowFacts> outer_facts;
  std::optional<GlobalNonlocalCollector> class_declarations;
  bool record_annotations = true;
  bool in_protected = false;
  std::uint8_t scope_kind = 0;  // 0 module, 1 function, 2 class
  std::uint8_t class_parent_kind = k_no_class_parent;
  // Polled at every body and loop iteration; once set the pass unwinds
  // without analysing anything more and its result is not used.
  AnalysisCancellation cancel;
  bool cancelled = false;
  // Statements transferred so far, each analysis of a statement counted,
  // and the work the pass has done, in statement visits (see
  // `k_flow_bytes_per_unit`): what its budgets count.
  std::uint64_t statement_visits = 0;
  std::uint64_t work = 0;
  // The budgeted bodies being analysed, outermost first. Work is charged
  // to the innermost alone; once it passes that body's budget,
  // `over_budget` holds its index: the pass unwinds out of it, records it in
  // `budget_skips` and goes on after it.
  std::vector<FlowBudgetScope> budget_scopes;
  // The work each budgeted definition (by the offset of its statement) has
  // spent in its analyses that ended, one past its budget at most.
  std::unordered_map<std::uint32_t, std::uint64_t> definition_work;
  std::optional<std::size_t> over_budget;
  std::vector<FlowBudgetSkip> budget_skips;
  FlowScopeSink scope_sink;

  // Counts `units` of work against the innermost budget.
  void charge(std::uint64_t units) noexcept {
    work += units;
    if (budget_scopes.empty()) {
      return;
    }
    FlowBudgetScope& scope = budget_scopes.back();
    scope.used += units;
    if (!over_budget && scope.used > scope.budget) {
      over_budget = budget_scopes.size() - 1;
    }
  }

  // True when the pass must unwind.
  [[nodiscard]] bool poll() noexcept {
    cancelled = cancelled || cancel.cancelled();
    return cancelled || over_budget.has_value();
  }
};

// accumulator := accumulator joined with `other` (intersection).
void flow_join_into(FlowFacts& accumulator, const FlowFacts& other);
// The join of all; none for an empty list.
[[nodiscard]] std::optional<FlowFacts> flow_join_states(std::vector<FlowFacts> states);
// The outcome's `implicit_raises` joined with `state`; absent is the identity.
void flow_join_state(FlowOutcome& outcome, std::optional<FlowFacts> state);
void flow_join_optional(std::optional<FlowFacts>& accumulator, std::optional<FlowFacts> state);
// Appends `outcome`'s abrupt exits to `accumulator` and joins its implicit
// raises; its fallthrough is dropped. The states moved are charged to the
// context's budget.
void flow_absorb_abrupt_exits(FlowContext& context, FlowOutcome& accumulator, FlowOutcome&& outcome);

void flow_kill_name(FlowFacts& facts, std::string_view name);
// Kills the names a target binds (Names, through Starred, Tuple and List).
void flow_kill_target(FlowFacts& facts, const python::Expr& target);
// Kills `name` in `destination`, then copies `source`'s facts of it.
void flow_copy_name_facts(FlowFacts& destination, const FlowFacts& source, std::string_view name);

// The qualified dotted name of a Name or Attribute chain through the
// aliases: `t.Optional` after `import typing as t` is "typing.Optional"; a
// bare unknown name is itself; a chain on an unknown root is none.
[[nodiscard]] std::optional<std::string> flow_dotted_name(const FlowFacts& facts, const python::Expr& expr);

void flow_bind_assignment(FlowFacts& facts, python::Nodes<const python::Expr> targets, const python::Expr& value);
void flow_bind_type_params(FlowFacts& facts, const python::TypeParamList& params);
void flow_bind_stmt(FlowFacts& facts, const python::Stmt& stmt);

// Kills every assignment-expression target of `expr` (not inside lambda
// bodies, which bind in their own scope).
void flow_kill_named_expr(FlowFacts& facts, const python::Expr& expr);
// The same over every expression of a simple statement.
void flow_kill_named_expr_stmt(FlowFacts& facts, const python::Stmt& stmt);

// Reports `annotation` to the sink while annotations are recorded, charged
// like a read of the whole state.
void flow_record_annotation(FlowContext& context, const python::Expr& annotation);

// The walrus and pattern-capture kills of an expression on a private copy,
// made on the first kill, and whether the expression may raise.
class FlowKillCowVisitor : public Visitor<FlowKillCowVisitor> {
 public:
  explicit FlowKillCowVisitor(const FlowFacts& source) noexcept : source_(source) {}

  void visit_body(python::Nodes<const python::Stmt>) {}  // a statement's own expressions only
  void visit_expr(const python::Expr& expr);
  void visit_pattern(const python::Pattern& pattern);

  std::optional<FlowFacts> copy;
  bool may_raise = false;

 private:
  FlowFacts& writable();
  const FlowFacts& source_;
};

// The walrus kills of `flow_kill_named_expr`.
class FlowKillVisitor : public Visitor<FlowKillVisitor> {
 public:
  explicit FlowKillVisitor(FlowFacts& facts) noexcept : facts_(facts) {}
  void visit_expr(const python::Expr& expr);

 private:
  FlowFacts& facts_;
};

// The defaults of a lambda's parameters, in order; the only part of a lambda
// evaluated in the enclosing scope.
template <class V>
void visit_lambda_defaults(V& v, const python::Lambda& lambda) {
  if (lambda.parameters == nullptr) {
    return;
  }
  for (const auto group : {lambda.parameters->posonlyargs, lambda.parameters->args, lambda.parameters->kwonlyargs}) {
    for (const python::ParameterWithDefault* p : group) {
      if (p->default_value != nullptr) {
        v.visit_expr(*p->default_value);
      }
    }
  }
}

}  // namespace zorbek::discovery
