#pragma once
// StdlibConversionVisitor: whether a module refers to decimal.Decimal or
// fractions.Fraction anywhere other than as the callee of a conversion call.
// The conversion-call removal facts use the two flags to decide whether
// removing such a call could change what the module means.
//
// The visitor reads the module's import facts through four questions (the
// `ConversionImportFacts` concept), answered by `ImportFacts`
// (import_facts.hpp), whose conversion facts run this visitor once per file. The owner calls `visit_stmt` on each
// top-level statement (or `visit_body` on the module body); the statement hook is a guard that passes over the rest of
// any statement list once the visitor has stopped or the analysis is cancelled. `stopped` means cancelled.

#include <concepts>
#include <optional>
#include <string_view>

#include "discovery/cancellation.hpp"
#include "discovery/visitor.hpp"

namespace zorbek::discovery {

struct ModuleMember {
  std::string_view module;
  std::string_view member;
  friend bool operator==(const ModuleMember&, const ModuleMember&) = default;
};

inline constexpr ModuleMember k_decimal_class{"decimal", "Decimal"};
inline constexpr ModuleMember k_fraction_class{"fractions", "Fraction"};

// What the visitor asks of the module's import facts:
// - `is_alternative_constructor(callee)`: the callee is one of the alternative
//   constructors of Decimal or Fraction (Decimal.from_float, ...);
// - `resolve_name_binding(expr)`: the (module, member) that a Name or an
//   attribute of a module name stands for at its position, if any;
// - `imports_member_as(local, module, member)`: some import anywhere in the
//   module binds `local` by `from module import member [as local]`;
// - `imports_module_as(local, module)`: some import anywhere binds `local` by
//   `import module [as local]`.
template <class F>
concept ConversionImportFacts = requires(const F& facts, const python::Expr& e, std::string_view s) {
  { facts.is_alternative_constructor(e) } -> std::convertible_to<bool>;
  { facts.resolve_name_binding(e) } -> std::convertible_to<std::optional<ModuleMember>>;
  { facts.imports_member_as(s, s, s) } -> std::convertible_to<bool>;
  { facts.imports_module_as(s, s) } -> std::convertible_to<bool>;
};

// Whether `expr` names `member` of `module` through the module's imports: a
// Name bound by a from-import of that member, or an attribute `member` of a
// Name bound by a plain import of that module. Neither the context nor the
// position of the expression matters; any other expression gives false.
template <ConversionImportFacts F>
[[nodiscard]] bool references_module_member(const F& facts, const python::Expr& expr, ModuleMember target) {
  if (const auto* name = python::as<python::Name>(&expr)) {
    return facts.imports_member_as(name->id, target.module, target.member);
  }
  if (const auto* attribute = python::as<python::Attribute>(&expr)) {
    const auto* base = python::as<python::Name>(attribute->value);
    return base != nullptr && attribute->attr->text == target.member &&
           facts.imports_module_as(base->id, target.module);
  }
  return false;
}

template <ConversionImportFacts F>
class StdlibConversionVisitor : public Visitor<StdlibConversionVisitor<F>> {
 public:
  // Borrows `facts` for the walk.
  StdlibConversionVisitor(const F& facts, AnalysisCancellation cancel) noexcept : facts_(facts), cancel_(cancel) {}

  void visit_stmt(const python::Stmt& stmt) {
    if (poll_stop_first(stopped, cancel_)) {
      return;
    }
    walk_stmt(*this, stmt);
  }

  void visit_expr(const python::Expr& expr) {
    if (poll_stop_first(stopped, cancel_)) {
      return;
    }
    if (const auto* call = python::as<python::Call>(&expr); call != nullptr && is_conversion_callee(*call->func)) {
      // The callee of a conversion call is not a reference; its arguments are
      // looked at like any other expression.
      for (const python::Expr* arg : call->arguments->args) {
        visit_expr(*arg);
      }
      for (const python::Keyword* keyword : call->arguments->keywords) {
        visit_expr(*keyword->value);
      }
      return;
    }
    if (references_module_member(facts_, expr, k_decimal_class)) {
      decimal_referenced = true;
    }
    if (references_module_member(facts_, expr, k_fraction_class)) {
      fraction_referenced = true;
    }
    walk_expr(*this, expr);
  }

  bool decimal_referenced = false;
  bool fraction_referenced = false;
  bool stopped = false;

 private:
  bool is_conversion_callee(const python::Expr& callee) const {
    if (facts_.is_alternative_constructor(callee)) {
      return true;
    }
    std::optional<ModuleMember> bound = facts_.resolve_name_binding(callee);
    return bound && (*bound == k_decimal_class || *bound == k_fraction_class);
  }

  const F& facts_;
  AnalysisCancellation cancel_;
};

}  // namespace zorbek::discovery
