#pragma once
// The syntax tree of a Python module.
//
// Node kinds and field names follow Python's `ast` module, with these
// differences: the elif and else branches of an `if` form one flat list of
// ElifElseClause nodes; async definitions, loops and with statements carry an
// `is_async` flag and `try ... except*` a `is_star` flag instead of kinds of
// their own; the statement kind Expr is the struct ExprStmt; string and bytes
// constants hold their literal parts, f-strings their parts and elements.
//
// Every node lives in the arena of its ParseResult, is trivially destructible
// and holds its children as spans of pointers into the same arena; freeing the
// arena releases a tree of any depth without recursion. Texts (identifiers,
// decoded literal values) are views into the module text or into the arena.
//
// Ranges are half-open byte ranges into the module text. Nodes that Python's
// `ast` also has carry its extent converted to bytes: redundant parentheses
// are excluded, a parenthesized tuple includes its parentheses, a generator
// expression that is the sole argument of a call includes the call's
// parentheses. Differences: a decorated FunctionDef or ClassDef starts at its
// first `@`; the Module covers the whole text. The auxiliary nodes:
//   Identifier          the name token; a dotted module or import name covers
//                       its first through its last component
//   Decorator           from `@` through the end of its expression
//   TypeParamList       from `[` through `]`
//   TypeVar, ParamSpec, TypeVarTuple
//                       from the name (or the `*` / `**` before it) through the
//                       end of the bound or default
//   Parameters          of a def: from `(` through `)`; of a lambda: from its
//                       first parameter token through the last token before
//                       the `:` (`*`, `/` and a trailing comma included)
//   ParameterWithDefault from the parameter through the end of its default
//   Parameter           the name through the end of its annotation (the `*` or
//                       `**` of *args and **kwargs is not included)
//   Arguments           from `(` through `)` (also of a ClassDef)
//   Keyword             the name (or `**`) through the end of the value
//   Alias               the name through the end of the `as` name
//   ElifElseClause      from `elif` / `else` through the end of its last statement
//   WithItem            the context expression through the end of its target
//   ExceptHandler       from `except` (always its first 6 bytes) through the end
//                       of its last statement
//   MatchCase           from `case` through the end of its last statement
//   PatternArguments    from `(` through `)`
//   PatternKeyword      the attribute name through the end of the pattern
//   Comprehension       from `async` / `for` through the end of its last
//                       condition (or of its iterable)
//   FStringPart, TStringPart, StringLiteralPart, BytesLiteralPart
//                       one literal: from its prefix through its closing quote
//   LiteralElement      the literal run as written (doubled braces included)
//   Interpolation       from `{` through `}`

#include <cstdint>
#include <span>
#include <string_view>

#include "python/token.hpp"

namespace zorbek::python {

enum class NodeKind : std::uint8_t {
  Module,
  // Statements.
  FunctionDef,
  ClassDef,
  Return,
  Delete,
  TypeAlias,
  Assign,
  AugAssign,
  AnnAssign,
  For,
  While,
  If,
  With,
  Match,
  Raise,
  Try,
  Assert,
  Import,
  ImportFrom,
  Global,
  Nonlocal,
  Expr,
  Pass,
  Break,
  Continue,
  // Expressions.
  BoolOp,
  NamedExpr,
  BinOp,
  UnaryOp,
  Lambda,
  IfExp,
  Dict,
  Set,
  ListComp,
  SetComp,
  DictComp,
  GeneratorExp,
  Await,
  Yield,
  YieldFrom,
  Compare,
  Call,
  JoinedStr,
  TemplateStr,
  Constant,
  Attribute,
  Subscript,
  Starred,
  Name,
  List,
  Tuple,
  Slice,
  // Patterns.
  MatchValue,
  MatchSingleton,
  MatchSequence,
  MatchMapping,
  MatchClass,
  MatchStar,
  MatchAs,
  MatchOr,
  // Auxiliary nodes.
  Identifier,
  Decorator,
  TypeParamList,
  TypeVar,
  ParamSpec,
  TypeVarTuple,
  Parameters,
  ParameterWithDefault,
  Parameter,
  Arguments,
  Keyword,
  Alias,
  ElifElseClause,
  WithItem,
  ExceptHandler,
  MatchCase,
  PatternArguments,
  PatternKeyword,
  Comprehension,
  FStringPart,
  TStringPart,
  StringLiteralPart,
  BytesLiteralPart,
  LiteralElement,
  Interpolation,
};

inline constexpr int k_node_kind_count = static_cast<int>(NodeKind::Interpolation) + 1;

// The `ast` name of a kind ("FunctionDef", "MatchAs", "Identifier", ...).
[[nodiscard]] std::string_view node_kind_name(NodeKind kind) noexcept;

[[nodiscard]] constexpr bool is_stmt_kind(NodeKind k) noexcept {
  return k >= NodeKind::FunctionDef && k <= NodeKind::Continue;
}
[[nodiscard]] constexpr bool is_expr_kind(NodeKind k) noexcept { return k >= NodeKind::BoolOp && k <= NodeKind::Slice; }
[[nodiscard]] constexpr bool is_pattern_kind(NodeKind k) noexcept {
  return k >= NodeKind::MatchValue && k <= NodeKind::MatchOr;
}

enum class ExprContext : std::uint8_t { Load, Store, Del };
enum class BoolOperator : std::uint8_t { And, Or };
enum class BinaryOperator : std::uint8_t {
  Add,
  Sub,
  Mult,
  MatMult,
  Div,
  Mod,
  Pow,
  LShift,
  RShift,
  BitOr,
  BitXor,
  BitAnd,
  FloorDiv,
};
enum class UnaryOperator : std::uint8_t { Invert, Not, UAdd, USub };
enum class CmpOperator : std::uint8_t { Eq, NotEq, Lt, LtE, Gt, GtE, Is, IsNot, In, NotIn };
// What a Constant is: the parser keeps the literal kinds apart.
enum class ConstantKind : std::uint8_t { Str, Bytes, Int, Float, Complex, True, False, None, Ellipsis };
// The conversion of an interpolation: none, `!s`, `!r` or `!a`.
enum class Conversion : std::uint8_t { None, Str, Repr, Ascii };

struct Node {
  NodeKind kind;
  Range range;
};

template <class T>
using Nodes = std::span<T* const>;

struct Stmt : Node {};
struct Expr : Node {};
struct Pattern : Node {};

// Checked downcasts: `as<Name>(node)` is null when the kind differs.
template <class T>
[[nodiscard]] const T* as(const Node* n) noexcept {
  return n != nullptr && n->kind == T::k_kind ? static_cast<const T*>(n) : nullptr;
}

#define ZORBEK_PY_NODE(Name, Base) \
  struct Name : Base {             \
    static constexpr NodeKind k_kind = NodeKind::Name;
#define ZORBEK_PY_NODE_AS(Type, KindName, Base) \
  struct Type : Base {                          \
    static constexpr NodeKind k_kind = NodeKind::KindName;

// ---- Auxiliary nodes ----------------------------------------------------

ZORBEK_PY_NODE(Identifier, Node)
std::string_view text;  // NFKC-normalized for non-ASCII names
};
ZORBEK_PY_NODE(Decorator, Node)
const Expr* expression;
}
;
struct TypeParam : Node {};
ZORBEK_PY_NODE(TypeVar, TypeParam)
const Identifier* name;
const Expr* bound;          // may be null
const Expr* default_value;  // may be null
}
;
ZORBEK_PY_NODE(ParamSpec, TypeParam)
const Identifier* name;
const Expr* default_value;
}
;
ZORBEK_PY_NODE(TypeVarTuple, TypeParam)
const Identifier* name;
const Expr* default_value;
}
;
ZORBEK_PY_NODE(TypeParamList, Node)
Nodes<const TypeParam> params;
}
;
ZORBEK_PY_NODE(Parameter, Node)
const Identifier* name;
const Expr* annotation;  // may be null; a Starred for `*args: *Ts`
}
;
ZORBEK_PY_NODE(ParameterWithDefault, Node)
const Parameter* parameter;
const Expr* default_value;  // may be null
}
;
ZORBEK_PY_NODE(Parameters, Node)
Nodes<const ParameterWithDefault> posonlyargs;
Nodes<const ParameterWithDefault> args;
const Parameter* vararg;  // may be null
Nodes<const ParameterWithDefault> kwonlyargs;
const Parameter* kwarg;  // may be null
}
;
ZORBEK_PY_NODE(Keyword, Node)
const Identifier* arg;  // null for **mapping
const Expr* value;
}
;
ZORBEK_PY_NODE(Arguments, Node)
Nodes<const Expr> args;  // positional arguments in source order, Starred included
Nodes<const Keyword> keywords;
}
;
ZORBEK_PY_NODE(Alias, Node)
const Identifier* name;    // dotted; "*" for `from m import *`
const Identifier* asname;  // may be null
}
;
ZORBEK_PY_NODE(ElifElseClause, Node)
const Expr* test;  // null for else
Nodes<const Stmt> body;
}
;
ZORBEK_PY_NODE(WithItem, Node)
const Expr* context_expr;
const Expr* optional_vars;  // may be null
}
;
ZORBEK_PY_NODE(ExceptHandler, Node)
const Expr* type;        // may be null
const Identifier* name;  // may be null
Nodes<const Stmt> body;
}
;
ZORBEK_PY_NODE(MatchCase, Node)
const Pattern* pattern;
const Expr* guard;  // may be null
Nodes<const Stmt> body;
}
;
ZORBEK_PY_NODE(PatternKeyword, Node)
const Identifier* attr;
const Pattern* pattern;
}
;
ZORBEK_PY_NODE(PatternArguments, Node)
Nodes<const Pattern> patterns;
Nodes<const PatternKeyword> keywords;
}
;
ZORBEK_PY_NODE(Comprehension, Node)
const Expr* target;
const Expr* iter;
Nodes<const Expr> ifs;
bool is_async;
}
;
// Flags of one string literal as written.
struct LiteralFlags {
  char quote = '\'';
  bool triple = false;
  bool raw = false;
  bool unicode = false;  // the `u` prefix
};
ZORBEK_PY_NODE(StringLiteralPart, Node)
std::string_view value;  // decoded; a `\N{...}` or lone-surrogate escape as U+FFFD
LiteralFlags flags;
}
;
ZORBEK_PY_NODE(BytesLiteralPart, Node)
std::string_view value;  // decoded bytes
LiteralFlags flags;
}
;
ZORBEK_PY_NODE(LiteralElement, Node)
std::string_view value;  // decoded as a StringLiteralPart's
}
;
// An element of an f-string or t-string part: LiteralElement or Interpolation.
using FStringElement = Node;
ZORBEK_PY_NODE(Interpolation, Node)
const Expr* expression;
std::string_view debug_text;  // the `x = ` of f'{x = }', else empty
bool has_debug_text;
Conversion conversion;
bool has_format_spec;
Nodes<const FStringElement> format_spec;
}
;
ZORBEK_PY_NODE(FStringPart, Node)
Nodes<const FStringElement> elements;
LiteralFlags flags;
}
;
ZORBEK_PY_NODE(TStringPart, Node)
Nodes<const FStringElement> elements;
LiteralFlags flags;
}
;

// ---- Expressions -------------------------------------------------------

ZORBEK_PY_NODE(BoolOp, Expr)
BoolOperator op;
Nodes<const Expr> values;
}
;
ZORBEK_PY_NODE(NamedExpr, Expr)
const Expr* target;  // a Name
const Expr* value;
}
;
ZORBEK_PY_NODE(BinOp, Expr)
const Expr* left;
BinaryOperator op;
const Expr* right;
}
;
ZORBEK_PY_NODE(UnaryOp, Expr)
UnaryOperator op;
const Expr* operand;
}
;
ZORBEK_PY_NODE(Lambda, Expr)
const Parameters* parameters;  // null without parameters
const Expr* body;
}
;
ZORBEK_PY_NODE(IfExp, Expr)
const Expr* test;
const Expr* body;
const Expr* orelse;
}
;
ZORBEK_PY_NODE(Dict, Expr)
Nodes<const Expr> keys;  // null entries for **mapping
Nodes<const Expr> values;
}
;
ZORBEK_PY_NODE(Set, Expr)
Nodes<const Expr> elts;
}
;
ZORBEK_PY_NODE(ListComp, Expr)
const Expr* elt;
Nodes<const Comprehension> generators;
}
;
ZORBEK_PY_NODE(SetComp, Expr)
const Expr* elt;
Nodes<const Comprehension> generators;
}
;
ZORBEK_PY_NODE(GeneratorExp, Expr)
const Expr* elt;
Nodes<const Comprehension> generators;
}
;
ZORBEK_PY_NODE(DictComp, Expr)
const Expr* key;
const Expr* value;
Nodes<const Comprehension> generators;
}
;
ZORBEK_PY_NODE(Await, Expr)
const Expr* value;
}
;
ZORBEK_PY_NODE(Yield, Expr)
const Expr* value;  // may be null
}
;
ZORBEK_PY_NODE(YieldFrom, Expr)
const Expr* value;
}
;
ZORBEK_PY_NODE(Compare, Expr)
const Expr* left;
std::span<const CmpOperator> ops;
Nodes<const Expr> comparators;
}
;
ZORBEK_PY_NODE(Call, Expr)
const Expr* func;
const Arguments* arguments;  // never null
}
;
// An f-string, or an implicit concatenation holding at least one: parts are
// FStringPart and StringLiteralPart nodes in source order.
ZORBEK_PY_NODE(JoinedStr, Expr)
Nodes<const Node> parts;
}
;
// A t-string, or an implicit concatenation of t-strings: TStringPart nodes
// (plain string pieces appear as StringLiteralPart).
ZORBEK_PY_NODE(TemplateStr, Expr)
Nodes<const Node> parts;
}
;
// Strings and bytes hold their literal parts (StringLiteralPart or
// BytesLiteralPart) and the decoded concatenation; numbers are read from
// their range's text.
ZORBEK_PY_NODE(Constant, Expr)
ConstantKind value_kind;
Nodes<const Node> parts;
std::string_view value;  // decoded text of Str and Bytes constants
}
;
ZORBEK_PY_NODE(Attribute, Expr)
const Expr* value;
const Identifier* attr;
ExprContext ctx;
}
;
ZORBEK_PY_NODE(Subscript, Expr)
const Expr* value;
const Expr* slice;
ExprContext ctx;
}
;
ZORBEK_PY_NODE(Starred, Expr)
const Expr* value;
ExprContext ctx;
}
;
ZORBEK_PY_NODE(Name, Expr)
std::string_view id;  // NFKC-normalized for non-ASCII names
ExprContext ctx;
}
;
ZORBEK_PY_NODE(List, Expr)
Nodes<const Expr> elts;
ExprContext ctx;
}
;
ZORBEK_PY_NODE(Tuple, Expr)
Nodes<const Expr> elts;
ExprContext ctx;
bool parenthesized;  // written with its own parentheses
}
;
ZORBEK_PY_NODE(Slice, Expr)
const Expr* lower;  // each may be null
const Expr* upper;
const Expr* step;
}
;

// ---- Patterns ----------------------------------------------------------

ZORBEK_PY_NODE(MatchValue, Pattern)
const Expr* value;
}
;
ZORBEK_PY_NODE(MatchSingleton, Pattern)
ConstantKind value;  // True, False or None
}
;
ZORBEK_PY_NODE(MatchSequence, Pattern)
Nodes<const Pattern> patterns;
}
;
ZORBEK_PY_NODE(MatchMapping, Pattern)
Nodes<const Expr> keys;
Nodes<const Pattern> patterns;
const Identifier* rest;  // may be null
}
;
ZORBEK_PY_NODE(MatchClass, Pattern)
const Expr* cls;
const PatternArguments* arguments;
}
;
ZORBEK_PY_NODE(MatchStar, Pattern)
const Identifier* name;  // null for *_
}
;
ZORBEK_PY_NODE(MatchAs, Pattern)
const Pattern* pattern;  // may be null
const Identifier* name;  // null for the wildcard _
}
;
ZORBEK_PY_NODE(MatchOr, Pattern)
Nodes<const Pattern> patterns;
}
;

// ---- Statements --------------------------------------------------------

ZORBEK_PY_NODE(FunctionDef, Stmt)
bool is_async;
Nodes<const Decorator> decorators;
const Identifier* name;
const TypeParamList* type_params;  // may be null
const Parameters* parameters;      // never null
const Expr* returns;               // may be null
Nodes<const Stmt> body;
}
;
ZORBEK_PY_NODE(ClassDef, Stmt)
Nodes<const Decorator> decorators;
const Identifier* name;
const TypeParamList* type_params;  // may be null
const Arguments* arguments;        // null without parentheses
Nodes<const Stmt> body;
}
;
ZORBEK_PY_NODE(Return, Stmt)
const Expr* value;  // may be null
}
;
ZORBEK_PY_NODE(Delete, Stmt)
Nodes<const Expr> targets;
}
;
ZORBEK_PY_NODE(TypeAlias, Stmt)
const Expr* name;  // a Name in store context
const TypeParamList* type_params;
const Expr* value;
}
;
ZORBEK_PY_NODE(Assign, Stmt)
Nodes<const Expr> targets;
const Expr* value;
}
;
ZORBEK_PY_NODE(AugAssign, Stmt)
const Expr* target;
BinaryOperator op;
const Expr* value;
}
;
ZORBEK_PY_NODE(AnnAssign, Stmt)
const Expr* target;
const Expr* annotation;
const Expr* value;  // may be null
bool simple;        // a plain name without parentheses
}
;
ZORBEK_PY_NODE(For, Stmt)
bool is_async;
const Expr* target;
const Expr* iter;
Nodes<const Stmt> body;
Nodes<const Stmt> orelse;
}
;
ZORBEK_PY_NODE(While, Stmt)
const Expr* test;
Nodes<const Stmt> body;
Nodes<const Stmt> orelse;
}
;
ZORBEK_PY_NODE(If, Stmt)
const Expr* test;
Nodes<const Stmt> body;
Nodes<const ElifElseClause> clauses;
}
;
ZORBEK_PY_NODE(With, Stmt)
bool is_async;
Nodes<const WithItem> items;
Nodes<const Stmt> body;
}
;
ZORBEK_PY_NODE(Match, Stmt)
const Expr* subject;
Nodes<const MatchCase> cases;
}
;
ZORBEK_PY_NODE(Raise, Stmt)
const Expr* exc;    // may be null
const Expr* cause;  // may be null
}
;
ZORBEK_PY_NODE(Try, Stmt)
bool is_star;
Nodes<const Stmt> body;
Nodes<const ExceptHandler> handlers;
Nodes<const Stmt> orelse;
Nodes<const Stmt> finalbody;
}
;
ZORBEK_PY_NODE(Assert, Stmt)
const Expr* test;
const Expr* msg;  // may be null
}
;
ZORBEK_PY_NODE(Import, Stmt)
Nodes<const Alias> names;
}
;
ZORBEK_PY_NODE(ImportFrom, Stmt)
const Identifier* module;  // null for `from . import x`
Nodes<const Alias> names;
std::uint32_t level;  // number of leading dots
}
;
ZORBEK_PY_NODE(Global, Stmt)
Nodes<const Identifier> names;
}
;
ZORBEK_PY_NODE(Nonlocal, Stmt)
Nodes<const Identifier> names;
}
;
ZORBEK_PY_NODE_AS(ExprStmt, Expr, Stmt)
const Expr* value;
}
;
ZORBEK_PY_NODE(Pass, Stmt)
}
;
ZORBEK_PY_NODE(Break, Stmt)
}
;
ZORBEK_PY_NODE(Continue, Stmt)
}
;

ZORBEK_PY_NODE(Module, Node)
Nodes<const Stmt> body;
}
;

#undef ZORBEK_PY_NODE
#undef ZORBEK_PY_NODE_AS

// True for a pattern that matches every subject: a capture or wildcard, an
// or-pattern with such an alternative, or an as-pattern around one.
[[nodiscard]] bool is_irrefutable(const Pattern& pattern) noexcept;

// An int, float or imaginary literal (a sign is a unary operation around it).
[[nodiscard]] bool is_number_literal(const Expr& expr) noexcept;

// An expression statement of a string literal alone (a docstring where it
// stands first in a body).
[[nodiscard]] bool is_string_statement(const Stmt& stmt) noexcept;

}  // namespace zorbek::python
