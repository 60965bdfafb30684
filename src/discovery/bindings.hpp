#pragma once
// Scope and binding analysis: whether a name at a given place still means
// what it means at module level. One walk over a module builds the tree of
// Python scopes, numbers every binding event and every recorded use of a
// tracked name with one running sequence, and returns `BindingFacts`; the
// questions asked of them are in binding_lookups.hpp.
//
// Only tracked names are followed: the 35 `k_tracked_builtin_names`, the
// caller's extra names, the names that imports of typing members and of the
// typing and collections.abc modules bind anywhere in the module, and the
// private-mangled forms of these. Everything else is ignored.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery_hash.hpp"
#include "discovery/name_sets.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

// The builtins whose meaning the operators depend on, in a fixed order.
inline constexpr std::array<std::string_view, 35> k_tracked_builtin_names = {
    "str",
    "int",
    "float",
    "complex",
    "bool",
    "bytes",
    "any",
    "all",
    "list",
    "dict",
    "tuple",
    "set",
    "frozenset",
    "min",
    "max",
    "sorted",
    "reversed",
    "ValueError",
    "TypeError",
    "KeyError",
    "IndexError",
    "AttributeError",
    "FileNotFoundError",
    "PermissionError",
    "ConnectionError",
    "TimeoutError",
    "ImportError",
    "ModuleNotFoundError",
    "ZeroDivisionError",
    "OverflowError",
    "Exception",
    "BaseException",
    "SystemExit",
    "KeyboardInterrupt",
    "GeneratorExit",
};

// Membership in `k_tracked_builtin_names` (so "len" is not one).
[[nodiscard]] bool is_tracked_builtin_name(std::string_view name) noexcept;

enum class ScopeKind : std::uint8_t {
  module,
  function,       // def and lambda
  class_,         // a class body
  comprehension,  // list, set and dict comprehensions, generator expressions
  type_params,    // the type parameters of a def, class or type alias
};

enum class BindingKind : std::uint8_t {
  unconditional,  // straight-line module or class code
  conditional,    // inside a branch, loop, try, with or match, or a walrus in a comprehension
  indeterminate,  // del, star import, globals()/locals()/exec()/vars(), a binding through `global`
};

enum class BindingState : std::uint8_t { unbound, bound, maybe_bound };

// The state after a binding of `kind` from state `before`.
[[nodiscard]] BindingState apply_binding(BindingState before, BindingKind kind) noexcept;

struct TimedBinding {
  std::uint64_t sequence = 0;
  BindingKind kind = BindingKind::unconditional;
};

struct ResolvedState {
  std::uint64_t sequence = 0;
  BindingState state = BindingState::unbound;
};

// The bindings of one name in a module or class scope, and the state after
// each distinct sequence number (ascending).
struct NameTimeline {
  std::vector<TimedBinding> bindings;
  std::vector<ResolvedState> resolved;
};

// The rebinding "at a time that cannot be placed".
inline constexpr std::uint64_t k_unplaced_rebind = ~std::uint64_t{0};

struct ScopeRecord {
  std::optional<std::uint32_t> parent;  // absent only for the module scope
  // "_" + class name without leading underscores, on a class and every scope below it.
  std::optional<std::string> private_prefix;
  NameHashSet local_names;  // locals of function, comprehension and type-parameter scopes
  NameHashSet bound_names;  // bound or declared anywhere in the scope
  NameHashSet global_names;
  NameHashSet nonlocal_names;
  NameHashMap<NameTimeline> timelines;         // module and class scopes only
  NameHashMap<std::uint64_t> watched_rebinds;  // last (re)binding of a watched name
  bool dynamic = false;                        // globals()/locals()/exec()/vars() call or star import
  bool has_bases = false;                      // a class statement with bases or keywords
  ScopeKind kind = ScopeKind::module;
};

struct NameUse {
  std::uint32_t scope = 0;
  std::uint64_t sequence = 0;
  bool in_handler = false;  // the name of an enclosing active `except ... as name`
};

struct BindingFacts {
  std::vector<ScopeRecord> scopes;       // scope 0 is the module
  HashMap<std::uint64_t, NameUse> uses;  // by the node's start offset
  // Names that an enclosing loop binds in its own scope, which the use at the
  // offset can meet on a later iteration.
  HashMap<std::uint64_t, NameHashSet> loop_rebinds;
  // Annotations of annotated assignments made directly in a function scope.
  HashSet<std::uint64_t> unevaluated_annotations;
  NameHashSet watched_names;  // the extra names plus the typing-import names
};

// Analyzes one module body. `extra_names` is only read. Never fails; does not
// poll cancellation (its callers do, around it).
[[nodiscard]] BindingFacts analyze_bindings(python::Nodes<const python::Stmt> body, const NameHashSet& extra_names);

// The import-name pre-pass: the local names that plain imports of "typing"
// and "collections.abc" and from-imports of their followed members bind,
// anywhere in the module.
class BindingVisitor : public Visitor<BindingVisitor> {
 public:
  void visit_stmt(const python::Stmt& stmt);
  NameHashSet names;
};

// The walk of `analyze_bindings`; callers use `analyze_bindings`.
class ScopeTracker : public Visitor<ScopeTracker> {
 public:
  ScopeTracker(const NameHashSet& extra_names, NameHashSet watched_names);

  void visit_stmt(const python::Stmt& stmt);
  void visit_expr(const python::Expr& expr);
  // Parameter, return and AnnAssign annotations: a use at the start, then a visit.
  void visit_annotation(const python::Expr& annotation);
  void visit_except_handler(const python::ExceptHandler& handler);
  void visit_match_case(const python::MatchCase& match_case);
  void visit_pattern(const python::Pattern& pattern);

  // Resolves the deferred declarations and the timelines; ends the walk.
  [[nodiscard]] BindingFacts finish() &&;

 private:
  struct HandlerNames {
    std::uint32_t scope;
    std::string name;
  };
  struct LoopContext {
    std::vector<std::uint64_t> use_offsets;
    NameHashSet rebound_names;
    std::uint32_t scope;
  };

  ScopeRecord& current() { return facts_.scopes[current_scope_]; }
  std::uint32_t push_scope(ScopeKind kind);
  bool tracks(std::string_view name);
  std::optional<std::string> mangled(std::string_view name);
  void bind_name(std::string_view name);
  void declare_name(std::uint32_t scope, std::string_view name);
  void record_binding(std::string_view name, std::uint64_t sequence);
  void record_watched(const std::string& name, std::uint64_t sequence);
  void record_use(std::uint64_t offset, bool in_handler);
  bool reachable(std::uint32_t from, std::uint32_t to) const;
  void bind_target_names(const python::Expr& target);
  void bind_assignment_target(const python::Expr& target);
  void delete_target(const python::Expr& target);
  void bind_import_alias(const python::Alias& alias, bool from_import);
  void mark_dynamic(std::uint32_t scope);
  void note_loop_binding(std::uint32_t scope, std::string_view name);
  void pop_loop();
  void visit_type_params_scoped(const python::TypeParamList& list);
  void visit_function_def(const python::FunctionDef& def);
  void visit_class_def(const python::ClassDef& def);
  void visit_comprehension_expr(const python::Expr& element, const python::Expr* value,
                                python::Nodes<const python::Comprehension> generators);
  void bind_capture_name(const python::Pattern& pattern);
  void sequence_step() { ++sequence_; }

  const NameHashSet& extra_names_;
  BindingFacts facts_;
  std::vector<std::pair<std::uint32_t, std::string>> deferred_nonlocals_;
  std::vector<HandlerNames> handlers_;
  std::vector<LoopContext> loops_;
  std::uint32_t current_scope_ = 0;
  std::uint32_t branch_depth_ = 0;
  std::uint64_t sequence_ = 0;
};

// The names a target binds: a Name, Starred unwrapped, List and Tuple in order.
void collect_target_names(const python::Expr& target, std::vector<std::string_view>& names);

}  // namespace zorbek::discovery
