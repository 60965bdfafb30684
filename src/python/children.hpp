/*
 * Maps a node to its direct children with one switch over the kind tag, so a tree walk needs no
 * virtual methods and no knowledge of the node structs. Each case casts to the struct of its kind
 * and passes its fields to two small helpers, one for a single pointer and one for a span, which
 * drop nulls before the callback sees them. The order of the calls within a case is the order the
 * callback observes. Flags, operators, contexts and text views are never reported.
 */
#pragma once
// The child nodes of every node kind, as the tree model counts them for
// nesting depth: every node of ast.hpp counts, identifiers and literal parts
// included; a Name's identifier and operators are not nodes. Children come
// in source order, except where the source writes them out of tree order
// (a comprehension's element is reported before its clauses, as written).
//
// `for_each_child(node, f)` calls `f(const Node*)` once per present child and
// does not recurse; callers that walk whole trees keep their own stack.

#include "python/ast.hpp"

namespace zorbek::python {

// The callback is called as an lvalue each time, so state it keeps carries over from child to
// child. The casts below are unchecked: a node whose kind does not match its struct would be read
// as the wrong type.
template <class F>
void for_each_child(const Node& node, F&& f) {
  // Optional fields can be passed without a test at the call, since null is skipped here.
  auto one = [&](const Node* n) {
    if (n != nullptr) {
      f(n);
    }
  };
  // Goes through one(), so null entries inside a span are skipped too; an empty span makes no
  // call.
  auto all = [&](auto nodes) {
    for (const Node* n : nodes) {
      one(n);
    }
  };
  // There is no default, so a compiler that warns about unhandled enum values can point at a kind
  // added without a case. Such a kind would report no children.
  switch (node.kind) {
    case NodeKind::Module: all(static_cast<const Module&>(node).body); break;
    case NodeKind::FunctionDef: {
      const auto& n = static_cast<const FunctionDef&>(node);
      // The comma operator evaluates left to right, which fixes the order here and in the cases
      // below; function arguments would not give that guarantee.
      all(n.decorators), one(n.name), one(n.type_params), one(n.parameters), one(n.returns);
      all(n.body);
      break;
    }
    case NodeKind::ClassDef: {
      const auto& n = static_cast<const ClassDef&>(node);
      all(n.decorators), one(n.name), one(n.type_params), one(n.arguments), all(n.body);
      break;
    }
    case NodeKind::Return: one(static_cast<const Return&>(node).value); break;
    case NodeKind::Delete: all(static_cast<const Delete&>(node).targets); break;
    case NodeKind::TypeAlias: {
      const auto& n = static_cast<const TypeAlias&>(node);
      one(n.name), one(n.type_params), one(n.value);
      break;
    }
    case NodeKind::Assign: {
      const auto& n = static_cast<const Assign&>(node);
      all(n.targets), one(n.value);
      break;
    }
    case NodeKind::AugAssign: {
      const auto& n = static_cast<const AugAssign&>(node);
      one(n.target), one(n.value);
      break;
    }
    case NodeKind::AnnAssign: {
      const auto& n = static_cast<const AnnAssign&>(node);
      one(n.target), one(n.annotation), one(n.value);
      break;
    }
    // The else body of a loop is reported as plain statements, with no clause node between, unlike
    // the branches of an `if`.
    case NodeKind::For: {
      const auto& n = static_cast<const For&>(node);
      one(n.target), one(n.iter), all(n.body), all(n.orelse);
      break;
    }
    case NodeKind::While: {
      const auto& n = static_cast<const While&>(node);
      one(n.test), all(n.body), all(n.orelse);
      break;
    }
    case NodeKind::If: {
      const auto& n = static_cast<const If&>(node);
      // The clauses are one flat list, so a long elif chain adds children here and not a level of
      // depth for each branch.
      one(n.test), all(n.body), all(n.clauses);
      break;
    }
    case NodeKind::With: {
      const auto& n = static_cast<const With&>(node);
      all(n.items), all(n.body);
      break;
    }
    case NodeKind::Match: {
      const auto& n = static_cast<const Match&>(node);
      one(n.subject), all(n.cases);
      break;
    }
    case NodeKind::Raise: {
      const auto& n = static_cast<const Raise&>(node);
      one(n.exc), one(n.cause);
      break;
    }
    case NodeKind::Try: {
      const auto& n = static_cast<const Try&>(node);
      all(n.body), all(n.handlers), all(n.orelse), all(n.finalbody);
      break;
    }
    case NodeKind::Assert: {
      const auto& n = static_cast<const Assert&>(node);
      one(n.test), one(n.msg);
      break;
    }
    case NodeKind::Import: all(static_cast<const Import&>(node).names); break;
    case NodeKind::ImportFrom: {
      const auto& n = static_cast<const ImportFrom&>(node);
      one(n.module), all(n.names);
      break;
    }
    case NodeKind::Global: all(static_cast<const Global&>(node).names); break;
    case NodeKind::Nonlocal: all(static_cast<const Nonlocal&>(node).names); break;
    // The kind Expr belongs to the struct ExprStmt; casting to Expr would pick the expression
    // base, which has no value field.
    case NodeKind::Expr: one(static_cast<const ExprStmt&>(node).value); break;
    case NodeKind::Pass:
    case NodeKind::Break:
    case NodeKind::Continue: break;
    case NodeKind::BoolOp: all(static_cast<const BoolOp&>(node).values); break;
    case NodeKind::NamedExpr: {
      const auto& n = static_cast<const NamedExpr&>(node);
      one(n.target), one(n.value);
      break;
    }
    case NodeKind::BinOp: {
      const auto& n = static_cast<const BinOp&>(node);
      one(n.left), one(n.right);
      break;
    }
    case NodeKind::UnaryOp: one(static_cast<const UnaryOp&>(node).operand); break;
    case NodeKind::Lambda: {
      const auto& n = static_cast<const Lambda&>(node);
      one(n.parameters), one(n.body);
      break;
    }
    case NodeKind::IfExp: {
      const auto& n = static_cast<const IfExp&>(node);
      // The body comes before the test because Python writes `body if test else orelse`; this
      // differs from the order of the struct's fields.
      one(n.body), one(n.test), one(n.orelse);
      break;
    }
    case NodeKind::Dict: {
      const auto& n = static_cast<const Dict&>(node);
      // Keys and values are paired by index, so both spans must have the same length. `{a: 1,
      // **m}` reports a, 1, m: the key of the second pair is null and skipped.
      for (std::size_t i = 0; i < n.values.size(); ++i) {
        one(n.keys[i]), one(n.values[i]);
      }
      break;
    }
    case NodeKind::Set: all(static_cast<const Set&>(node).elts); break;
    case NodeKind::ListComp: {
      const auto& n = static_cast<const ListComp&>(node);
      // The element is written before its `for` clauses, so it comes first, although those clauses
      // bind the names it uses.
      one(n.elt), all(n.generators);
      break;
    }
    case NodeKind::SetComp: {
      const auto& n = static_cast<const SetComp&>(node);
      one(n.elt), all(n.generators);
      break;
    }
    case NodeKind::GeneratorExp: {
      const auto& n = static_cast<const GeneratorExp&>(node);
      one(n.elt), all(n.generators);
      break;
    }
    case NodeKind::DictComp: {
      const auto& n = static_cast<const DictComp&>(node);
      one(n.key), one(n.value), all(n.generators);
      break;
    }
    case NodeKind::Await: one(static_cast<const Await&>(node).value); break;
    case NodeKind::Yield: one(static_cast<const Yield&>(node).value); break;
    case NodeKind::YieldFrom: one(static_cast<const YieldFrom&>(node).value); break;
    case NodeKind::Compare: {
      const auto& n = static_cast<const Compare&>(node);
      // A chain is one node: `a < b < c` reports three children, a, b and c.
      one(n.left), all(n.comparators);
      break;
    }
    case NodeKind::Call: {
      const auto& n = static_cast<const Call&>(node);
      // The Arguments node stands between the call and its arguments, so those lie two levels
      // below the Call.
      one(n.func), one(n.arguments);
      break;
    }
    case NodeKind::JoinedStr: all(static_cast<const JoinedStr&>(node).parts); break;
    case NodeKind::TemplateStr: all(static_cast<const TemplateStr&>(node).parts); break;
    case NodeKind::Constant: all(static_cast<const Constant&>(node).parts); break;
    case NodeKind::Attribute: {
      const auto& n = static_cast<const Attribute&>(node);
      // The attribute name is an Identifier node and counts as a child, whereas a Name keeps its
      // text in itself and is a leaf.
      one(n.value), one(n.attr);
      break;
    }
    case NodeKind::Subscript: {
      const auto& n = static_cast<const Subscript&>(node);
      one(n.value), one(n.slice);
      break;
    }
    case NodeKind::Starred: one(static_cast<const Starred&>(node).value); break;
    case NodeKind::Name: break;
    case NodeKind::List: all(static_cast<const List&>(node).elts); break;
    case NodeKind::Tuple: all(static_cast<const Tuple&>(node).elts); break;
    case NodeKind::Slice: {
      const auto& n = static_cast<const Slice&>(node);
      one(n.lower), one(n.upper), one(n.step);
      break;
    }
    case NodeKind::MatchValue: one(static_cast<const MatchValue&>(node).value); break;
    case NodeKind::MatchSingleton: break;
    case NodeKind::MatchSequence: all(static_cast<const MatchSequence&>(node).patterns); break;
    case NodeKind::MatchMapping: {
      const auto& n = static_cast<const MatchMapping&>(node);
      // Each key is followed by its pattern, which needs a pattern for every key. The `**rest`
      // name comes after the loop, as Python allows it only at the end.
      for (std::size_t i = 0; i < n.keys.size(); ++i) {
        one(n.keys[i]), one(n.patterns[i]);
      }
      one(n.rest);
      break;
    }
    case NodeKind::MatchClass: {
      const auto& n = static_cast<const MatchClass&>(node);
      one(n.cls), one(n.arguments);
      break;
    }
    case NodeKind::MatchStar: one(static_cast<const MatchStar&>(node).name); break;
    case NodeKind::MatchAs: {
      const auto& n = static_cast<const MatchAs&>(node);
      // The wildcard `_` reports nothing, a capture `x` only its name, and `p as x` both.
      one(n.pattern), one(n.name);
      break;
    }
    case NodeKind::MatchOr: all(static_cast<const MatchOr&>(node).patterns); break;
    case NodeKind::Identifier: break;
    case NodeKind::Decorator: one(static_cast<const Decorator&>(node).expression); break;
    case NodeKind::TypeParamList: all(static_cast<const TypeParamList&>(node).params); break;
    case NodeKind::TypeVar: {
      const auto& n = static_cast<const TypeVar&>(node);
      one(n.name), one(n.bound), one(n.default_value);
      break;
    }
    case NodeKind::ParamSpec: {
      const auto& n = static_cast<const ParamSpec&>(node);
      one(n.name), one(n.default_value);
      break;
    }
    case NodeKind::TypeVarTuple: {
      const auto& n = static_cast<const TypeVarTuple&>(node);
      one(n.name), one(n.default_value);
      break;
    }
    case NodeKind::Parameters: {
      const auto& n = static_cast<const Parameters&>(node);
      // This is the order a signature is written in: `a, /, b, *c, d, **e` gives a, b, c, d, e.
      // The starred two are bare Parameter nodes, without the ParameterWithDefault level around
      // the others.
      all(n.posonlyargs), all(n.args), one(n.vararg), all(n.kwonlyargs), one(n.kwarg);
      break;
    }
    case NodeKind::ParameterWithDefault: {
      const auto& n = static_cast<const ParameterWithDefault&>(node);
      one(n.parameter), one(n.default_value);
      break;
    }
    case NodeKind::Parameter: {
      const auto& n = static_cast<const Parameter&>(node);
      one(n.name), one(n.annotation);
      break;
    }
    case NodeKind::Arguments: {
      // Positional and keyword arguments merged back into source order.
      const auto& n = static_cast<const Arguments&>(node);
      std::size_t i = 0;
      std::size_t k = 0;
      while (i < n.args.size() || k < n.keywords.size()) {
        // Testing k first keeps keywords[k] in range once the keywords run out; when the
        // positional ones run out, the else branch takes the rest. In `f(a, k=1, *b)` the starts
        // are 2, 5 and 10: a goes first, then k=1, then *b. Both lists must already be sorted by
        // start.
        if (k == n.keywords.size() || (i < n.args.size() && n.args[i]->range.start < n.keywords[k]->range.start)) {
          one(n.args[i++]);
        } else {
          one(n.keywords[k++]);
        }
      }
      break;
    }
    case NodeKind::Keyword: {
      const auto& n = static_cast<const Keyword&>(node);
      one(n.arg), one(n.value);
      break;
    }
    case NodeKind::Alias: {
      const auto& n = static_cast<const Alias&>(node);
      one(n.name), one(n.asname);
      break;
    }
    case NodeKind::ElifElseClause: {
      const auto& n = static_cast<const ElifElseClause&>(node);
      // An `else` has a null test, so only its statements are reported.
      one(n.test), all(n.body);
      break;
    }
    case NodeKind::WithItem: {
      const auto& n = static_cast<const WithItem&>(node);
      one(n.context_expr), one(n.optional_vars);
      break;
    }
    case NodeKind::ExceptHandler: {
      const auto& n = static_cast<const ExceptHandler&>(node);
      // A bare `except:` has neither type nor name, and its first child is then its first
      // statement.
      one(n.type), one(n.name), all(n.body);
      break;
    }
    case NodeKind::MatchCase: {
      const auto& n = static_cast<const MatchCase&>(node);
      one(n.pattern), one(n.guard), all(n.body);
      break;
    }
    case NodeKind::PatternArguments: {
      const auto& n = static_cast<const PatternArguments&>(node);
      all(n.patterns), all(n.keywords);
      break;
    }
    case NodeKind::PatternKeyword: {
      const auto& n = static_cast<const PatternKeyword&>(node);
      one(n.attr), one(n.pattern);
      break;
    }
    case NodeKind::Comprehension: {
      const auto& n = static_cast<const Comprehension&>(node);
      one(n.target), one(n.iter), all(n.ifs);
      break;
    }
    case NodeKind::FStringPart: all(static_cast<const FStringPart&>(node).elements); break;
    case NodeKind::TStringPart: all(static_cast<const TStringPart&>(node).elements); break;
    // Decoded values and flags are plain data, so literal pieces are leaves.
    case NodeKind::StringLiteralPart:
    case NodeKind::BytesLiteralPart:
    case NodeKind::LiteralElement: break;
    case NodeKind::Interpolation: {
      const auto& n = static_cast<const Interpolation&>(node);
      // The elements of the format spec are direct children, with no node for the spec itself:
      // `{x:>{w}}` reports x, the literal `>` and the inner interpolation.
      one(n.expression), all(n.format_spec);
      break;
    }
  }
}

}  // namespace zorbek::python
