/*
 * Gives node kinds their names and answers small questions about literals and patterns. The checks
 * go by the kind tag through as<>, which yields null for a null node or another kind, so a
 * mismatch ends in false. None of them allocates or changes the tree.
 */
#include "python/ast.hpp"

#include <array>

namespace zorbek::python {
namespace {

// Indexed by the enum's value, so the order must be that of NodeKind: FunctionDef is 1 and finds
// the second entry.
constexpr std::array<std::string_view, 85> k_kind_names{{
    "Module",
    "FunctionDef",
    "ClassDef",
    "Return",
    "Delete",
    "TypeAlias",
    "Assign",
    "AugAssign",
    "AnnAssign",
    "For",
    "While",
    "If",
    "With",
    "Match",
    "Raise",
    "Try",
    "Assert",
    "Import",
    "ImportFrom",
    "Global",
    "Nonlocal",
    "Expr",
    "Pass",
    "Break",
    "Continue",
    "BoolOp",
    "NamedExpr",
    "BinOp",
    "UnaryOp",
    "Lambda",
    "IfExp",
    "Dict",
    "Set",
    "ListComp",
    "SetComp",
    "DictComp",
    "GeneratorExp",
    "Await",
    "Yield",
    "YieldFrom",
    "Compare",
    "Call",
    "JoinedStr",
    "TemplateStr",
    "Constant",
    "Attribute",
    "Subscript",
    "Starred",
    "Name",
    "List",
    "Tuple",
    "Slice",
    "MatchValue",
    "MatchSingleton",
    "MatchSequence",
    "MatchMapping",
    "MatchClass",
    "MatchStar",
    "MatchAs",
    "MatchOr",
    "Identifier",
    "Decorator",
    "TypeParamList",
    "TypeVar",
    "ParamSpec",
    "TypeVarTuple",
    "Parameters",
    "ParameterWithDefault",
    "Parameter",
    "Arguments",
    "Keyword",
    "Alias",
    "ElifElseClause",
    "WithItem",
    "ExceptHandler",
    "MatchCase",
    "PatternArguments",
    "PatternKeyword",
    "Comprehension",
    "FStringPart",
    "TStringPart",
    "StringLiteralPart",
    "BytesLiteralPart",
    "LiteralElement",
    "Interpolation",
}};
// Compares the counts only; two swapped names would still compile.
static_assert(k_kind_names.size() == k_node_kind_count);

}  // namespace

std::string_view node_kind_name(NodeKind kind) noexcept { return k_kind_names[static_cast<std::size_t>(kind)]; }

bool is_number_literal(const Expr& expr) noexcept {
  const auto* c = as<Constant>(&expr);
  return c != nullptr && (c->value_kind == ConstantKind::Int || c->value_kind == ConstantKind::Float ||
                          c->value_kind == ConstantKind::Complex);
}

bool is_string_statement(const Stmt& stmt) noexcept {
  // ExprStmt carries the kind Expr, the statement, not the base struct of expressions.
  const auto* expr = as<ExprStmt>(&stmt);
  if (expr == nullptr) {
    return false;
  }
  const auto* constant = as<Constant>(expr->value);
  // Bytes constants fail here, and f-strings already failed the cast, being JoinedStr nodes.
  return constant != nullptr && constant->value_kind == ConstantKind::Str;
}

bool is_irrefutable(const Pattern& pattern) noexcept {
  // Iterative over as-pattern chains; or-patterns recurse once per level of
  // or-nesting, which the parser flattens.
  const Pattern* p = &pattern;
  // Each turn peels one as-pattern. For `(1 | _) as x` the first turn steps to the or-pattern,
  // whose second alternative, a MatchAs without a pattern, makes the result true.
  while (p != nullptr) {
    if (const auto* m = as<MatchAs>(p)) {
      if (m->pattern == nullptr) {
        return true;
      }
      p = m->pattern;
    } else if (const auto* o = as<MatchOr>(p)) {
      for (const Pattern* alt : o->patterns) {
        if (is_irrefutable(*alt)) {
          return true;
        }
      }
      return false;
    } else {
      // Values, sequences, mappings, classes and stars count as refutable, whatever they contain.
      return false;
    }
  }
  return false;
}

}  // namespace zorbek::python
