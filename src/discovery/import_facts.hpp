#pragma once
// Import facts: which names of one module stand, provably, for a standard
// module or one of its members, and the questions the operator-function and
// conversion-call operators ask of them.
//
// The facts are built once per file from its syntax tree for an ordered list
// of tracked module names and are read-only afterwards. They are
// conservative: a binding is trusted only when a top-level import made it
// under a name bound nowhere else in the file, and anything that could rebind
// names behind the text's back (dynamic namespace access, star imports, a
// tracked module object read as a bare value or given attributes) empties the
// facts, so nothing resolves in that file. Building reads the cancellation
// flag before every statement and expression; a cancelled build gives nothing,
// never partial facts.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discovery/cancellation.hpp"
#include "discovery/discovery_hash.hpp"
#include "discovery/name_sets.hpp"
#include "discovery/stdlib_conversion.hpp"
#include "discovery/visitor.hpp"
#include "python/ast.hpp"

namespace zorbek::discovery {

// The tracked module lists. A tracked module matches only its whole name,
// never a dotted name that begins with it.
inline constexpr std::string_view k_operator_modules[] = {"operator"};
inline constexpr std::string_view k_stdlib_conversion_modules[] = {
    "decimal", "fractions", "http", "socket", "signal", "ssl", "re", "calendar", "inspect", "annotationlib",
};

// One trusted binding: made by the top-level import statement [start, end).
struct ImportBinding {
  std::optional<std::string> member;  // the imported name of a from-import; none for `import m`
  std::string module;                 // the tracked module
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const ImportBinding&, const ImportBinding&) = default;
};

// Every import of a tracked module under one local name, anywhere in the file.
struct ImportSources {
  NameSet modules;               // by `import module [as name]`
  NameHashMap<NameSet> members;  // module -> members, by `from module import member [as name]`
};

struct ImportFacts {
  // Starts of every class definition statement, ascending; `class_end_max[i]`
  // is the largest end among the first i+1 of them.
  std::vector<std::uint64_t> class_starts;
  std::vector<std::uint64_t> class_end_max;
  NameHashMap<ImportBinding> bindings;        // trusted bindings only
  NameHashMap<ImportSources> import_sources;  // every tracked import, unfiltered
  // Ranges of the Name and Attribute expressions evaluated directly in a
  // class body, sorted and unique; left empty when `bindings` is.
  std::vector<python::Range> class_level_uses;
  bool dunder_import_usable = false;  // `__import__` is bound nowhere in the file

  // The four questions of the conversion visitor (ConversionImportFacts).
  // Views in the answers point into these facts or into the syntax tree.
  [[nodiscard]] bool is_alternative_constructor(const python::Expr& callee) const;
  [[nodiscard]] std::optional<ModuleMember> resolve_name_binding(const python::Expr& expr) const;
  [[nodiscard]] bool imports_member_as(std::string_view local, std::string_view module, std::string_view member) const;
  [[nodiscard]] bool imports_module_as(std::string_view local, std::string_view module) const;
};

static_assert(ConversionImportFacts<ImportFacts>);

// Import facts for the conversion modules, and whether Decimal or Fraction is
// referred to anywhere other than as the callee of a conversion call.
struct StdlibConversionFacts {
  ImportFacts imports;
  bool decimal_class_escapes = false;
  bool fraction_class_escapes = false;
};

// What a Name or a module attribute stands for at its position.
struct ResolvedImport {
  std::string_view module;
  std::string_view member;
  bool via_attribute = false;      // `module.member` rather than a from-imported name
  std::uint32_t member_start = 0;  // the attribute name's range; only with via_attribute
  std::uint32_t member_end = 0;
  friend bool operator==(const ResolvedImport&, const ResolvedImport&) = default;
};

struct ConversionCallee {
  bool matched = false;
  bool is_fraction = false;
  friend bool operator==(const ConversionCallee&, const ConversionCallee&) = default;
};

// One operator-function rewrite: replace source bytes [start, end) by `replacement`.
struct OperatorFunctionEdit {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string replacement;
  friend bool operator==(const OperatorFunctionEdit&, const OperatorFunctionEdit&) = default;
};

// ---- Building ------------------------------------------------------------

// The facts of `body` (a module's top-level statements) for the tracked
// modules, which must be static texts. Nothing when cancelled.
[[nodiscard]] std::optional<ImportFacts> collect_module_import_facts(python::Nodes<const python::Stmt> body,
                                                                     AnalysisCancellation cancel,
                                                                     std::span<const std::string_view> tracked);

// The facts for the ten conversion modules with both escape flags. Nothing
// when cancelled.
[[nodiscard]] std::optional<StdlibConversionFacts> collect_stdlib_conversion_facts(
    python::Nodes<const python::Stmt> body, AnalysisCancellation cancel);

// ---- Queries ---------------------------------------------------------------

// The trusted binding of `name` for a use at [start, end), or null: uses
// evaluated directly in a class body never resolve, nor do names beginning
// with "__" anywhere inside a class definition.
[[nodiscard]] const ImportBinding* import_facts_lookup(const ImportFacts& facts, std::string_view name,
                                                       std::uint32_t start, std::uint32_t end);

// A loaded Name bound by a trusted from-import, or a loaded `module.member`
// whose module name has a trusted plain import; the expression must start
// at or after the end of the import statement.
[[nodiscard]] std::optional<ResolvedImport> resolve_name_binding(const ImportFacts& facts, const python::Expr& expr);

// Whether `callee` is an alternative constructor of Decimal or Fraction
// (`Decimal.from_float`, `decimal.Decimal.from_number`, `Fraction.from_decimal`, ...).
[[nodiscard]] ConversionCallee stdlib_conversion_callee(const ImportFacts& facts, const python::Expr& callee);

// Whether a call of `callee` converts its argument to a standard class whose
// removal keeps the value usable: a class of the conversion table, or an
// alternative constructor of a class that does not escape.
[[nodiscard]] bool is_stdlib_conversion_call(const StdlibConversionFacts& facts, const python::Expr& callee);

// The rewrite of a reference to an `operator` function into its partner
// (`operator.add` -> `operator.sub`), or nothing.
[[nodiscard]] std::optional<OperatorFunctionEdit> operator_function_replacement(const ImportFacts& facts,
                                                                                const python::Expr& expr);

// Whether `expr` may name `member` of `module` through any import of the
// file, whatever the position, the context or the binding counts.
[[nodiscard]] bool import_may_refer_to(const ImportFacts& facts, const python::Expr& expr, std::string_view module,
                                       std::string_view member);

// ---- The two building visitors ----------------------------------------------

// The collecting pass: imports of tracked modules, the binding count of every
// name in every scope, the names that poison the facts, and class ranges.
// Polls before every statement, expression and parameter; `stopped` means
// cancelled.
class ImportFactsVisitor : public Visitor<ImportFactsVisitor> {
 public:
  // `tracked` must be static texts (the bindings copy them, the walk views them).
  ImportFactsVisitor(std::span<const std::string_view> tracked, AnalysisCancellation cancel) noexcept
      : tracked_(tracked), cancel_(cancel) {}

  void visit_body(python::Nodes<const python::Stmt> body);
  void visit_expr(const python::Expr& expr);
  void visit_parameter(const python::Parameter& parameter);
  void visit_except_handler(const python::ExceptHandler& handler);
  void visit_type_param(const python::TypeParam& param);
  void visit_pattern(const python::Pattern& pattern);

  std::vector<python::Range> class_ranges;  // in visiting order
  NameHashMap<ImportBinding> bindings;      // top-level imports, last one wins
  NameHashMap<ImportSources> import_sources;
  // Views into the tree, which outlives the pass.
  HashMap<std::string_view, std::uint32_t> binding_counts;
  HashSet<std::string_view> module_import_names;      // bound by `import tracked`
  HashSet<std::string_view> attribute_written_names;  // N in `N.x = ...`, `del N.x`
  HashSet<std::string_view> bare_read_names;          // loaded as a bare Name
  std::uint32_t depth = 0;                            // 0 while a top-level statement itself is visited
  bool stopped = false;
  bool in_function = false;
  bool dynamic = false;

 private:
  void visit_statement(const python::Stmt& stmt);
  void visit_import_from(const python::ImportFrom& from);
  void count_binding(std::string_view name) { ++binding_counts[name]; }
  [[nodiscard]] std::optional<std::string_view> tracked_module(std::string_view module) const noexcept;
  void record_alias(std::string_view bound, std::string_view module, std::optional<std::string_view> member,
                    python::Range statement);

  std::span<const std::string_view> tracked_;
  AnalysisCancellation cancel_;
};

// The class-level use pass: the ranges of Name and Attribute expressions
// evaluated directly in a class body (not in a method, a lambda or the inner
// parts of a comprehension). Polls before every statement and expression.
class ImportUseVisitor : public Visitor<ImportUseVisitor> {
 public:
  explicit ImportUseVisitor(AnalysisCancellation cancel) noexcept : cancel_(cancel) {}

  void visit_body(python::Nodes<const python::Stmt> body);
  void visit_expr(const python::Expr& expr);

  std::vector<python::Range> class_level_uses;  // in visiting order
  bool stopped = false;

 private:
  enum class Mode : std::uint8_t { Module, Function, Class };

  void visit_statement(const python::Stmt& stmt);
  void visit_comprehensions(python::Nodes<const python::Comprehension> generators);

  Mode mode_ = Mode::Module;
  AnalysisCancellation cancel_;
};

}  // namespace zorbek::discovery
