// Expressions: precedence climbing for the operators, recursive descent for
// atoms, displays, calls, subscripts, comprehensions and targets.

#include <fmt/format.h>

#include "python/parser_internal.hpp"

namespace zorbek::python::detail {
namespace {

// Binding strengths, loosest first; 0 is "no infix operator here", and a
// left-associative operator parses its right side at its own level plus one.
constexpr int k_or = 1, k_and = 2, k_not = 3, k_cmp = 4, k_bor = 5, k_bxor = 6, k_band = 7, k_shift = 8, k_arith = 9,
              k_term = 10, k_factor = 11, k_power = 12;

// Pairs a binding strength with the operator its node will carry. For the boolean and comparison
// levels `op` is just value-initialized and not read, because binary() works those operators out
// from the tokens itself.
struct Infix {
  int prec;
  BinaryOperator op;
};

// `next` matters for `not` alone: in `a not in b` it opens a comparison, while a `not` followed by
// anything else gives 0, which ends the expression on its left and leaves the token to the caller.
Infix infix_of(TokenKind k, TokenKind next) {
  switch (k) {
    case TokenKind::Or: return {k_or, {}};
    case TokenKind::And: return {k_and, {}};
    case TokenKind::Less:
    case TokenKind::Greater:
    case TokenKind::EqualEqual:
    case TokenKind::NotEqual:
    case TokenKind::LessEqual:
    case TokenKind::GreaterEqual:
    case TokenKind::In:
    case TokenKind::Is: return {k_cmp, {}};
    case TokenKind::Not: return {next == TokenKind::In ? k_cmp : 0, {}};
    case TokenKind::VerticalBar: return {k_bor, BinaryOperator::BitOr};
    case TokenKind::Circumflex: return {k_bxor, BinaryOperator::BitXor};
    case TokenKind::Ampersand: return {k_band, BinaryOperator::BitAnd};
    case TokenKind::LeftShift: return {k_shift, BinaryOperator::LShift};
    case TokenKind::RightShift: return {k_shift, BinaryOperator::RShift};
    case TokenKind::Plus: return {k_arith, BinaryOperator::Add};
    case TokenKind::Minus: return {k_arith, BinaryOperator::Sub};
    case TokenKind::Star: return {k_term, BinaryOperator::Mult};
    case TokenKind::Slash: return {k_term, BinaryOperator::Div};
    case TokenKind::DoubleSlash: return {k_term, BinaryOperator::FloorDiv};
    case TokenKind::Percent: return {k_term, BinaryOperator::Mod};
    case TokenKind::At: return {k_term, BinaryOperator::MatMult};
    case TokenKind::DoubleStar: return {k_power, BinaryOperator::Pow};
    default: return {0, {}};
  }
}

// Tells whether another item follows a comma, or a value follows a bare `yield`. `*` counts
// because star_expressions() takes starred items. The cases mirror what unary_or_primary() and
// atom() accept; a token added there but not here would make a tuple such as `a, b` end right
// after its comma.
bool starts_expression(TokenKind k) {
  switch (k) {
    case TokenKind::Name:
    case TokenKind::Number:
    case TokenKind::String:
    case TokenKind::FStringStart:
    case TokenKind::TStringStart:
    case TokenKind::LeftParen:
    case TokenKind::LeftBracket:
    case TokenKind::LeftBrace:
    case TokenKind::Minus:
    case TokenKind::Plus:
    case TokenKind::Tilde:
    case TokenKind::Not:
    case TokenKind::Await:
    case TokenKind::Lambda:
    case TokenKind::True:
    case TokenKind::False:
    case TokenKind::None:
    case TokenKind::Ellipsis:
    case TokenKind::Star: return true;
    default: return false;
  }
}

}  // namespace

// The switch above has internal linkage, so this wrapper is what other translation units can link
// to.
bool starts_expression_token(TokenKind k) { return starts_expression(k); }

// Supplies the noun for the messages of set_context() and named_expression(). Kinds without a
// case, such as names, attributes and arithmetic, read as plain `expression`, so the target `a +
// b` gives `cannot assign to expression`.
std::string_view Parser::describe(const Expr* e) {
  switch (e->kind) {
    case NodeKind::Call: return "function call";
    case NodeKind::Constant: {
      auto k = static_cast<const Constant*>(e)->value_kind;
      return k == ConstantKind::True       ? "True"
             : k == ConstantKind::False    ? "False"
             : k == ConstantKind::None     ? "None"
             : k == ConstantKind::Ellipsis ? "ellipsis"
                                           : "literal";
    }
    case NodeKind::JoinedStr:
    case NodeKind::TemplateStr: return "f-string expression";
    case NodeKind::Compare: return "comparison";
    case NodeKind::IfExp: return "conditional expression";
    case NodeKind::NamedExpr: return "named expression";
    case NodeKind::Lambda: return "lambda";
    case NodeKind::Yield:
    case NodeKind::YieldFrom: return "yield expression";
    case NodeKind::Await: return "await expression";
    case NodeKind::Dict: return "dict literal";
    case NodeKind::Set: return "set display";
    case NodeKind::ListComp: return "list comprehension";
    case NodeKind::SetComp: return "set comprehension";
    case NodeKind::DictComp: return "dict comprehension";
    case NodeKind::GeneratorExp: return "generator expression";
    case NodeKind::Tuple: return "tuple";
    case NodeKind::List: return "list";
    case NodeKind::Starred: return "starred";
    default: return "expression";
  }
}

// Turns an expression that was parsed as a value into a target, or throws at its start if it
// cannot be one. For an attribute or subscript just the outer node changes: storing to `a.b[i]`
// still reads `a.b` and `i`, so those keep Load.
void Parser::set_context(const Expr* e, ExprContext ctx, bool allow_star) {
  // Whether an expression is a target can depend on tokens that come after it, so nodes are first
  // built with Load and rewritten in place here, although the tree is passed around as pointers to
  // const.
  auto* m = const_cast<Expr*>(e);
  switch (e->kind) {
    case NodeKind::Name: static_cast<Name*>(m)->ctx = ctx; return;
    case NodeKind::Attribute: static_cast<Attribute*>(m)->ctx = ctx; return;
    case NodeKind::Subscript: static_cast<Subscript*>(m)->ctx = ctx; return;
    case NodeKind::Starred:
      // Tested before `allow_star`, so deleting a starred item is rejected inside a tuple or list
      // as well.
      if (ctx == ExprContext::Del) {
        fail_at("cannot delete starred", e->range.start);
      }
      if (!allow_star) {
        fail_at("starred assignment target must be in a list or tuple", e->range.start);
      }
      static_cast<Starred*>(m)->ctx = ctx;
      set_context(static_cast<const Starred*>(e)->value, ctx, true);
      return;
    case NodeKind::Tuple:
      static_cast<Tuple*>(m)->ctx = ctx;
      // Elements are checked recursively with stars allowed, since they now sit inside a sequence.
      // In `a, (b, *c)` the inner tuple, `b`, the starred node and `c` are each updated.
      for (const Expr* x : static_cast<const Tuple*>(e)->elts) {
        set_context(x, ctx, true);
      }
      return;
    case NodeKind::List:
      static_cast<List*>(m)->ctx = ctx;
      for (const Expr* x : static_cast<const List*>(e)->elts) {
        set_context(x, ctx, true);
      }
      return;
    default:
      fail_at(fmt::format("cannot {} {}", ctx == ExprContext::Del ? "delete" : "assign to", describe(e)),
              e->range.start);
  }
}

// Parses a lambda or a conditional, or falls through to the operators. The condition is read with
// binary(k_or), so a conditional there needs parentheses, while the else branch calls back here:
// `a if b else c if d else e` nests to the right. Depth counts that recursion and throws before
// the stack runs out.
const Expr* Parser::expression() {
  Depth d(*this);
  if (at(TokenKind::Lambda)) {
    return lambda();
  }
  std::uint32_t s = start();
  const Expr* body = binary(k_or);
  if (!at(TokenKind::If)) {
    return body;
  }
  advance();
  const Expr* test = binary(k_or);
  if (!accept(TokenKind::Else)) {
    fail("expected 'else' after 'if' expression");
  }
  const Expr* orelse = expression();
  auto* n = mk<IfExp>(s, prev_end());
  n->test = test, n->body = body, n->orelse = orelse;
  return n;
}

// Needs two tokens to recognize `name :=`, because a name alone could start any expression. The
// value comes from expression(), so in `a := b := c` the second `:=` is left for the caller to
// trip over.
const Expr* Parser::named_expression() {
  if (at(TokenKind::Name) && peek_kind(1) == TokenKind::ColonEqual) {
    std::uint32_t s = start();
    auto* target = mk<Name>(s, cur().range.end);
    target->id = normalize_identifier(text(cur()));
    target->ctx = ExprContext::Store;
    advance();
    advance();
    const Expr* value = expression();
    auto* n = mk<NamedExpr>(s, prev_end());
    n->target = target, n->value = value;
    return n;
  }
  // Reaching `:=` after this point means the left side was not a bare name, as in `a.b := 1`, so
  // the message can name what was found instead.
  const Expr* e = expression();
  if (at(TokenKind::ColonEqual)) {
    fail(fmt::format("cannot use assignment expressions with {}", describe(e)));
  }
  return e;
}

const Expr* Parser::star_expression() {
  if (!at(TokenKind::Star)) {
    return expression();
  }
  std::uint32_t s = start();
  advance();
  // The operand stops below the comparison level: in `*a or b` the star covers `a` and the `or`
  // stays unread. Call arguments and subscripts parse their starred operand with expression()
  // instead, which takes the whole `a or b`.
  const Expr* v = binary(k_bor);
  auto* n = mk<Starred>(s, prev_end());
  n->value = v, n->ctx = ExprContext::Load;
  return n;
}

const Expr* Parser::star_named_expression() { return at(TokenKind::Star) ? star_expression() : named_expression(); }

const Expr* Parser::star_expressions() {
  std::uint32_t s = start();
  const Expr* first = star_expression();
  if (!at(TokenKind::Comma)) {
    return first;
  }
  // `scratch_` is one stack shared by nested lists. mark() notes its height, push() adds items and
  // take() moves everything above the mark into the arena, so whatever is parsed between two
  // pushes must leave the stack at the height it found.
  std::size_t m = mark();
  push(first);
  while (accept(TokenKind::Comma)) {
    // A trailing comma ends the tuple instead of demanding an item: `a,` becomes a one-element
    // tuple whose range includes the comma.
    if (!starts_expression(kind())) {
      break;
    }
    push(star_expression());
  }
  auto* t = mk<Tuple>(s, prev_end());
  t->elts = take<Expr>(m), t->ctx = ExprContext::Load, t->parenthesized = false;
  return t;
}

const Expr* Parser::yield_or_star_expressions() {
  return at(TokenKind::Yield) ? yield_expression() : star_expressions();
}

// `yield from` takes a single expression, whereas plain `yield` takes a whole list, so `yield a,
// b` yields a tuple. With nothing after it that can start an expression, the value stays null.
// atom() rejects `yield`, so callers have to test for it first.
const Expr* Parser::yield_expression() {
  std::uint32_t s = start();
  advance();
  if (accept(TokenKind::From)) {
    const Expr* v = expression();
    auto* n = mk<YieldFrom>(s, prev_end());
    n->value = v;
    return n;
  }
  const Expr* v = starts_expression(kind()) ? star_expressions() : nullptr;
  auto* n = mk<Yield>(s, prev_end());
  n->value = v;
  return n;
}

// Precedence climbing: reads one operand, then keeps folding operators of strength `min_prec` or
// more into `left`. In `a - b * c` the minus (9) parses its right side at 10, which takes the `*`
// (10); in `a - b - c` the second minus (9) is too weak for that call, returns to this loop and
// yields `(a - b) - c`.
const Expr* Parser::binary(int min_prec) {
  // Taken from the token, not from `left->range`, because paren_atom() returns a parenthesized
  // expression with its inner range. For `(a) + b` the sum must start at the parenthesis.
  const std::uint32_t s = start();
  const Expr* left = unary_or_primary(min_prec);
  for (;;) {
    Infix in = infix_of(kind(), peek_kind(1));
    if (in.prec == 0 || in.prec < min_prec) {
      return left;
    }
    // A run of the same operator becomes one flat node: `a or b or c` has three values. Operands
    // are read one level tighter, so in `a or b and c` the `and` node is the second value of the
    // `or`.
    if (in.prec == k_or || in.prec == k_and) {
      TokenKind op = kind();
      std::size_t m = mark();
      push(left);
      while (accept(op)) {
        push(binary(in.prec + 1));
      }
      auto* n = mk<BoolOp>(s, prev_end());
      n->op = op == TokenKind::Or ? BoolOperator::Or : BoolOperator::And;
      n->values = take<Expr>(m);
      left = n;
      continue;
    }
    // A whole comparison chain becomes one node: `a < b <= c` keeps `a` as left, with operators Lt
    // and LtE and comparators `b` and `c`. `ops` and the pushed comparators grow in step, so entry
    // i of one belongs to entry i of the other.
    if (in.prec == k_cmp) {
      std::size_t m = mark();
      std::vector<CmpOperator> ops;
      for (;;) {
        CmpOperator op;
        switch (kind()) {
          case TokenKind::Less: op = CmpOperator::Lt; break;
          case TokenKind::Greater: op = CmpOperator::Gt; break;
          case TokenKind::EqualEqual: op = CmpOperator::Eq; break;
          case TokenKind::NotEqual: op = CmpOperator::NotEq; break;
          case TokenKind::LessEqual: op = CmpOperator::LtE; break;
          case TokenKind::GreaterEqual: op = CmpOperator::GtE; break;
          case TokenKind::In: op = CmpOperator::In; break;
          case TokenKind::Is: op = peek_kind(1) == TokenKind::Not ? CmpOperator::IsNot : CmpOperator::Is; break;
          case TokenKind::Not:
            // A `not` without `in` after it is no operator here, so the chain ends before it. The
            // node is still valid because infix_of() has already ensured at least one comparison.
            if (peek_kind(1) != TokenKind::In) {
              goto done;
            }
            op = CmpOperator::NotIn;
            break;
          default: goto done;
        }
        advance();
        // `is not` and `not in` are two tokens each, so the second one must be skipped before the
        // operand.
        if (op == CmpOperator::IsNot || op == CmpOperator::NotIn) {
          advance();
        }
        ops.push_back(op);
        push(binary(k_bor));
      }
    done:
      auto* n = mk<Compare>(s, prev_end());
      n->left = left;
      n->ops = arena_.copy<CmpOperator>(ops);
      n->comparators = take<Expr>(m);
      left = n;
      continue;
    }
    advance();
    const Expr* right = nullptr;
    if (in.prec == k_power) {
      Depth d(*this);  // right-associative: the only operator that nests by recursion
      // Reading the exponent at k_factor (11) rather than one level above k_power lets it hold
      // both a sign, as in `2 ** -1`, and a further `**` (12), which gives `a ** (b ** c)`.
      right = binary(k_factor);
    } else {
      // The level rises with each such call, which bounds this recursion by the number of levels,
      // and a long `a + b + c` chain is handled by the loop.
      right = binary(in.prec + 1);
    }
    auto* n = mk<BinOp>(s, prev_end());
    n->left = left, n->op = in.op, n->right = right;
    left = n;
  }
}

const Expr* Parser::unary_or_primary(int min_prec) {
  std::uint32_t s = start();
  UnaryOperator op;
  int operand_prec;
  switch (kind()) {
    case TokenKind::Not: op = UnaryOperator::Not, operand_prec = k_not; break;
    case TokenKind::Minus: op = UnaryOperator::USub, operand_prec = k_factor; break;
    case TokenKind::Plus: op = UnaryOperator::UAdd, operand_prec = k_factor; break;
    case TokenKind::Tilde: op = UnaryOperator::Invert, operand_prec = k_factor; break;
    // `await` takes a primary and nothing weaker, so `await a ** b` is `(await a) ** b`. The
    // operand cannot itself be an unparenthesized `await`, as atom() has no case for it.
    case TokenKind::Await: {
      Depth d(*this);
      advance();
      const Expr* v = primary();
      auto* n = mk<Await>(s, prev_end());
      n->value = v;
      return n;
    }
    default: return primary();
  }
  // Rejects a prefix operator that binds looser than its surroundings allow. In `a + not b` the
  // right side is read at 10 while `not` has 3. The signs and `~` pass in places like `a * -b`,
  // where both sides are 11.
  if (min_prec > operand_prec) {
    fail("invalid syntax");
  }
  Depth d(*this);
  advance();
  // Parsing the operand at the operator's own level lets it repeat, as in `--a`, and lets tighter
  // operators in: `-a ** b` is `-(a ** b)`, and `not a == b` negates the comparison.
  const Expr* operand = binary(operand_prec);
  auto* n = mk<UnaryOp>(s, prev_end());
  n->op = op, n->operand = operand;
  return n;
}

// Applies attributes, calls and subscripts in a loop, wrapping `e` each time, so a long chain like
// `a.b(c)[d]` does not deepen the stack. The nodes share the start `s`, which includes an opening
// parenthesis in `(a).b`.
const Expr* Parser::primary() {
  const std::uint32_t s = start();
  const Expr* e = atom();
  for (;;) {
    switch (kind()) {
      case TokenKind::Dot: {
        advance();
        const Identifier* attr = identifier(expect(TokenKind::Name, "attribute name"));
        auto* n = mk<Attribute>(s, prev_end());
        n->value = e, n->attr = attr, n->ctx = ExprContext::Load;
        e = n;
        break;
      }
      case TokenKind::LeftParen: {
        const Expr* genexp = nullptr;
        const Arguments* args = call_arguments(s, genexp);
        auto* n = mk<Call>(s, prev_end());
        n->func = e, n->arguments = args;
        e = n;
        break;
      }
      case TokenKind::LeftBracket: {
        advance();
        const Expr* slice = subscript_slices();
        expect(TokenKind::RightBracket, "']'");
        auto* n = mk<Subscript>(s, prev_end());
        n->value = e, n->slice = slice, n->ctx = ExprContext::Load;
        e = n;
        break;
      }
      default: return e;
    }
  }
}

const Expr* Parser::atom() {
  const Token& t = cur();
  auto constant = [&](ConstantKind k) {
    auto* n = mk<Constant>(t.range.start, t.range.end);
    n->value_kind = k;
    advance();
    return n;
  };
  switch (t.kind) {
    case TokenKind::Name: {
      auto* n = mk<Name>(t.range.start, t.range.end);
      n->id = normalize_identifier(text(t));
      n->ctx = ExprContext::Load;
      advance();
      return n;
    }
    case TokenKind::Number: {
      // number() is handed the token and the step past it happens here. strings() is returned
      // directly, so it has to consume its own tokens.
      const Expr* n = number(t);
      advance();
      return n;
    }
    case TokenKind::String:
    case TokenKind::FStringStart:
    case TokenKind::TStringStart: return strings();
    case TokenKind::True: return constant(ConstantKind::True);
    case TokenKind::False: return constant(ConstantKind::False);
    case TokenKind::None: return constant(ConstantKind::None);
    case TokenKind::Ellipsis: return constant(ConstantKind::Ellipsis);
    case TokenKind::LeftParen: return paren_atom();
    case TokenKind::LeftBracket: return bracket_atom();
    case TokenKind::LeftBrace: return brace_atom();
    default: fail("invalid syntax");
  }
}

// Tells apart the empty tuple, a yield, a generator, a grouping and a tuple by the token after the
// first item. A grouping returns the inner node unchanged, with no trace of the parentheses except
// that its range starts after them; brace_atom() and slice_item() rely on that.
const Expr* Parser::paren_atom() {
  const std::uint32_t s = start();
  advance();
  if (accept(TokenKind::RightParen)) {
    auto* t = mk<Tuple>(s, prev_end());
    t->ctx = ExprContext::Load, t->parenthesized = true;
    return t;
  }
  if (at(TokenKind::Yield)) {
    const Expr* y = yield_expression();
    expect(TokenKind::RightParen, "')'");
    return y;
  }
  const Expr* first = star_named_expression();
  // `async` opens a clause when `for` follows it, hence the second token of lookahead.
  if (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind(1) == TokenKind::For)) {
    if (first->kind == NodeKind::Starred) {
      fail_at("iterable unpacking cannot be used in comprehension", first->range.start);
    }
    auto gens = comprehension_clauses();
    expect(TokenKind::RightParen, "')'");
    auto* g = mk<GeneratorExp>(s, prev_end());
    g->elt = first, g->generators = gens;
    return g;
  }
  // Without a comma the parentheses only group, so `(*a)` is rejected while `(*a,)` is a
  // one-element tuple.
  if (!at(TokenKind::Comma)) {
    expect(TokenKind::RightParen, "')'");
    if (first->kind == NodeKind::Starred) {
      fail_at("cannot use starred expression here", first->range.start);
    }
    return first;
  }
  std::size_t m = mark();
  push(first);
  while (accept(TokenKind::Comma)) {
    if (at(TokenKind::RightParen)) {
      break;
    }
    push(star_named_expression());
  }
  expect(TokenKind::RightParen, "')'");
  auto* t = mk<Tuple>(s, prev_end());
  t->elts = take<Expr>(m), t->ctx = ExprContext::Load, t->parenthesized = true;
  return t;
}

const Expr* Parser::bracket_atom() {
  const std::uint32_t s = start();
  advance();
  // Taken before the first item, so an empty `[]` takes zero elements from the same path. The
  // comprehension branch returns without having pushed anything of its own, which leaves the stack
  // balanced.
  std::size_t m = mark();
  if (!at(TokenKind::RightBracket)) {
    const Expr* first = star_named_expression();
    if (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind(1) == TokenKind::For)) {
      if (first->kind == NodeKind::Starred) {
        fail_at("iterable unpacking cannot be used in comprehension", first->range.start);
      }
      auto gens = comprehension_clauses();
      expect(TokenKind::RightBracket, "']'");
      auto* c = mk<ListComp>(s, prev_end());
      c->elt = first, c->generators = gens;
      return c;
    }
    push(first);
    while (accept(TokenKind::Comma)) {
      if (at(TokenKind::RightBracket)) {
        break;
      }
      push(star_named_expression());
    }
  }
  expect(TokenKind::RightBracket, "']'");
  auto* l = mk<List>(s, prev_end());
  l->elts = take<Expr>(m), l->ctx = ExprContext::Load;
  return l;
}

// `{}` is a dict. Otherwise a leading `**` or a colon after the first item selects a dict, a `for`
// selects a comprehension, and the rest is a set.
const Expr* Parser::brace_atom() {
  const std::uint32_t s = start();
  advance();
  if (accept(TokenKind::RightBrace)) {
    return mk<Dict>(s, prev_end());
  }
  std::size_t m = mark();
  // Dictionary entries are pushed as (key, value) pairs; a null key marks **.
  auto dict_entry = [&] {
    if (accept(TokenKind::DoubleStar)) {
      push(nullptr);
      push(binary(k_bor));
      return;
    }
    push(expression());
    expect(TokenKind::Colon, "':'");
    push(expression());
  };
  auto finish_dict = [&] {
    while (accept(TokenKind::Comma)) {
      if (at(TokenKind::RightBrace)) {
        break;
      }
      dict_entry();
    }
    expect(TokenKind::RightBrace, "'}'");
    auto* d = mk<Dict>(s, prev_end());
    // Each entry pushed exactly two slots, so half the height above the mark is the entry count.
    // For `{a: 1, **b}` the stack holds a, 1, null, b; n is 2, keys become a, null and values
    // become 1, b.
    std::size_t n = (scratch_.size() - m) / 2;
    auto** keys = static_cast<const Expr**>(arena_.allocate(sizeof(Expr*) * n, alignof(Expr*)));
    auto** values = static_cast<const Expr**>(arena_.allocate(sizeof(Expr*) * n, alignof(Expr*)));
    for (std::size_t k = 0; k < n; ++k) {
      keys[k] = static_cast<const Expr*>(scratch_[m + 2 * k]);
      values[k] = static_cast<const Expr*>(scratch_[m + 2 * k + 1]);
    }
    // The pairs were copied out by hand rather than with take(), so the stack has to be cut back
    // here as well.
    scratch_.resize(m);
    d->keys = {keys, n}, d->values = {values, n};
    return d;
  };
  auto at_for = [&] { return at(TokenKind::For) || (at(TokenKind::Async) && peek_kind(1) == TokenKind::For); };
  if (at(TokenKind::DoubleStar)) {
    dict_entry();
    if (at_for()) {
      fail("dict unpacking cannot be used in dict comprehension");
    }
    return finish_dict();
  }
  // Kept to detect parentheses: in `{(a := 1): 2}` the first token is at offset 1 but the named
  // expression starts at 2, so it is accepted as a key. In `{a := 1: 2}` the two offsets match and
  // the colon is rejected.
  const std::uint32_t first_start = start();
  const Expr* first = star_named_expression();
  if (at(TokenKind::Colon)) {
    if (first->kind == NodeKind::Starred || (first->kind == NodeKind::NamedExpr && first->range.start == first_start)) {
      fail("invalid syntax");
    }
    advance();
    const Expr* value = expression();
    if (at_for()) {
      auto gens = comprehension_clauses();
      expect(TokenKind::RightBrace, "'}'");
      auto* c = mk<DictComp>(s, prev_end());
      c->key = first, c->value = value, c->generators = gens;
      return c;
    }
    push(first);
    push(value);
    return finish_dict();
  }
  if (at_for()) {
    if (first->kind == NodeKind::Starred) {
      fail_at("iterable unpacking cannot be used in comprehension", first->range.start);
    }
    auto gens = comprehension_clauses();
    expect(TokenKind::RightBrace, "'}'");
    auto* c = mk<SetComp>(s, prev_end());
    c->elt = first, c->generators = gens;
    return c;
  }
  push(first);
  while (accept(TokenKind::Comma)) {
    if (at(TokenKind::RightBrace)) {
      break;
    }
    push(star_named_expression());
  }
  expect(TokenKind::RightBrace, "'}'");
  auto* set = mk<Set>(s, prev_end());
  set->elts = take<Expr>(m);
  return set;
}

const Expr* Parser::lambda() {
  const std::uint32_t s = start();
  advance();
  // A lambda without parameters gets a null pointer, so readers of the tree must test `parameters`
  // first.
  const Parameters* params = at(TokenKind::Colon) ? nullptr : parameters(TokenKind::Colon, true);
  expect(TokenKind::Colon, "':'");
  const Expr* body = expression();
  auto* n = mk<Lambda>(s, prev_end());
  n->parameters = params, n->body = body;
  return n;
}

// Reads from the opening parenthesis through the closing one, pushing arguments in source order
// and separating keywords at the end. Order rules are enforced on the way: `f(k=1, *a)` and
// `f(**d, k=1)` pass, while `f(k=1, a)`, `f(**d, a)` and `f(**d, *a)` fail at the start of the
// offending argument.
const Arguments* Parser::call_arguments(std::uint32_t func_start, const Expr*& genexp_out) {
  (void)func_start;
  const std::uint32_t s = start();
  advance();
  std::size_t m = mark();
  bool seen_keyword = false;
  bool seen_double_star = false;
  std::size_t count = 0;
  while (!at(TokenKind::RightParen)) {
    const std::uint32_t a = start();
    if (at(TokenKind::Star)) {
      advance();
      const Expr* v = expression();
      if (seen_double_star) {
        fail_at("iterable argument unpacking follows keyword argument unpacking", a);
      }
      if (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind(1) == TokenKind::For)) {
        fail_at("iterable unpacking cannot be used in comprehension", a);
      }
      auto* st = mk<Starred>(a, prev_end());
      st->value = v, st->ctx = ExprContext::Load;
      push(st);
    } else if (at(TokenKind::DoubleStar)) {
      advance();
      const Expr* v = expression();
      auto* k = mk<Keyword>(a, prev_end());
      k->arg = nullptr, k->value = v;
      seen_double_star = true;
      push(k);
    } else if (at(TokenKind::Name) && peek_kind(1) == TokenKind::Equal) {
      const Identifier* name = identifier(cur());
      advance();
      advance();
      const Expr* v = expression();
      auto* k = mk<Keyword>(a, prev_end());
      k->arg = name, k->value = v;
      seen_keyword = true;
      push(k);
    } else {
      const Expr* e = named_expression();
      if (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind(1) == TokenKind::For)) {
        auto gens = comprehension_clauses();
        // An unparenthesized generator must be the sole argument, without even a trailing comma.
        // `f(x for x in y)` passes, but `f(a, x for x in y)` and `f(x for x in y, 1)` do not.
        if (count != 0 || !at(TokenKind::RightParen)) {
          fail_at("Generator expression must be parenthesized", a);
        }
        expect(TokenKind::RightParen, "')'");
        // The generator borrows the parentheses of the call, so it and the argument list have the
        // same range.
        auto* g = mk<GeneratorExp>(s, prev_end());
        g->elt = e, g->generators = gens;
        genexp_out = g;
        push(g);
        auto* args = mk<Arguments>(s, prev_end());
        args->args = take<Expr>(m);
        return args;
      }
      // A plain `name=` was handled above, so what arrives here is something like `f(a.b=1)`.
      if (at(TokenKind::Equal)) {
        fail("expression cannot contain assignment, perhaps you meant \"==\"?");
      }
      if (seen_double_star) {
        fail_at("positional argument follows keyword argument unpacking", a);
      }
      if (seen_keyword) {
        fail_at("positional argument follows keyword argument", a);
      }
      push(e);
    }
    ++count;
    if (!accept(TokenKind::Comma)) {
      break;
    }
  }
  expect(TokenKind::RightParen, "')'");
  auto* args = mk<Arguments>(s, prev_end());
  // Split the source-ordered list into positional arguments and keywords.
  std::size_t n = scratch_.size() - m;
  std::size_t nk = 0;
  // Starts at this call's own mark, since lower slots belong to enclosing constructs and may hold
  // null: in `{**f(x)}` the null key is already on the stack while `f(x)` is parsed.
  for (std::size_t k = m; k < scratch_.size(); ++k) {
    nk += scratch_[k]->kind == NodeKind::Keyword ? 1u : 0u;
  }
  if (nk > 0) {
    auto** kw = static_cast<const Keyword**>(arena_.allocate(sizeof(Keyword*) * nk, alignof(Keyword*)));
    std::size_t out = m;
    std::size_t ki = 0;
    // Moves keywords out and closes the gaps in place, keeping the order within both groups. `out`
    // cannot overtake `k`, so no unread slot is overwritten. For `f(a, k=1, *b)` the stack ends as
    // a, *b and the keywords hold k=1.
    for (std::size_t k = m; k < m + n; ++k) {
      if (scratch_[k]->kind == NodeKind::Keyword) {
        kw[ki++] = static_cast<const Keyword*>(scratch_[k]);
      } else {
        scratch_[out++] = scratch_[k];
      }
    }
    scratch_.resize(out);
    args->keywords = {kw, nk};
  }
  args->args = take<Expr>(m);
  return args;
}

const Expr* Parser::subscript_slices() {
  const std::uint32_t s = start();
  const Expr* first = slice_item();
  // A single plain item is returned as it is, but a starred one becomes a tuple even without a
  // comma, so `x[*a]` and `x[*a,]` both give one element.
  if (!at(TokenKind::Comma) && first->kind != NodeKind::Starred) {
    return first;
  }
  std::size_t m = mark();
  push(first);
  while (accept(TokenKind::Comma)) {
    if (at(TokenKind::RightBracket)) {
      break;
    }
    push(slice_item());
  }
  auto* t = mk<Tuple>(s, prev_end());
  t->elts = take<Expr>(m), t->ctx = ExprContext::Load, t->parenthesized = false;
  return t;
}

const Expr* Parser::slice_item() {
  const std::uint32_t s = start();
  if (at(TokenKind::Star)) {
    advance();
    const Expr* v = expression();
    auto* st = mk<Starred>(s, prev_end());
    st->value = v, st->ctx = ExprContext::Load;
    // Recorded with the range of the starred item; parsing goes on, as the construct is newer than
    // the base grammar and not an error.
    report(UnsupportedSyntaxKind::StarInSubscript, st->range);
    return st;
  }
  const Expr* lower = nullptr;
  if (!at(TokenKind::Colon)) {
    lower = named_expression();
    if (!at(TokenKind::Colon)) {
      return lower;
    }
    // An unparenthesized `:=` cannot be a lower bound. Equal starts mean there was no parenthesis,
    // so `x[a := 1:2]` fails and `x[(a := 1):2]` passes.
    if (lower->kind == NodeKind::NamedExpr && lower->range.start == s) {
      fail("invalid syntax");
    }
  }
  advance();
  // A missing part stays null. For `x[::2]` the first colon has been consumed, the second ends the
  // empty upper bound, and 2 is read as the step.
  auto ends_part = [&] { return at(TokenKind::RightBracket) || at(TokenKind::Comma) || at(TokenKind::Colon); };
  const Expr* upper = ends_part() ? nullptr : expression();
  const Expr* step = nullptr;
  if (accept(TokenKind::Colon)) {
    step = (at(TokenKind::RightBracket) || at(TokenKind::Comma)) ? nullptr : expression();
  }
  auto* n = mk<Slice>(s, prev_end());
  n->lower = lower, n->upper = upper, n->step = step;
  return n;
}

Nodes<const Comprehension> Parser::comprehension_clauses() {
  std::size_t m = mark();
  while (at(TokenKind::For) || (at(TokenKind::Async) && peek_kind(1) == TokenKind::For)) {
    const std::uint32_t s = start();
    bool is_async = accept(TokenKind::Async);
    advance();
    const Expr* target = target_list(TokenKind::In);
    expect(TokenKind::In, "'in'");
    // Read below the conditional level so that a following `if` is left for the filter loop. With
    // expression(), `[x for x in a if b]` would be taken as the start of a conditional and fail
    // for lack of an `else`.
    const Expr* iter = binary(k_or);
    std::size_t mi = mark();
    while (accept(TokenKind::If)) {
      push(binary(k_or));
    }
    // The filters must leave the stack before the clause is pushed, so that the slots above `m`
    // hold nothing but clauses when the loop ends.
    auto ifs = take<Expr>(mi);
    auto* c = mk<Comprehension>(s, prev_end());
    c->target = target, c->iter = iter, c->ifs = ifs, c->is_async = is_async;
    push(c);
  }
  return take<Comprehension>(m);
}

// Parses targets as ordinary expressions and converts them at the end. Reading at k_bor keeps `in`
// out of the operand: in `for x in y` a looser level would swallow `x in y` as a comparison.
const Expr* Parser::target_list(TokenKind stop) {
  const std::uint32_t s = start();
  std::size_t m = mark();
  bool comma = false;
  for (;;) {
    if (at(TokenKind::Star)) {
      const std::uint32_t a = start();
      advance();
      const Expr* v = binary(k_bor);
      auto* st = mk<Starred>(a, prev_end());
      st->value = v, st->ctx = ExprContext::Store;
      push(st);
    } else {
      push(binary(k_bor));
    }
    if (!accept(TokenKind::Comma)) {
      break;
    }
    comma = true;
    // Allows a trailing comma, so `for x, in y` unpacks into a one-element tuple.
    if (at(stop)) {
      break;
    }
  }
  const Expr* result;
  if (!comma) {
    result = static_cast<const Expr*>(scratch_.back());
    scratch_.resize(m);
  } else {
    auto* t = mk<Tuple>(s, prev_end());
    t->elts = take<Expr>(m), t->ctx = ExprContext::Store, t->parenthesized = false;
    result = t;
  }
  // Rejects what cannot be assigned, such as a call, and switches names nested in tuples and lists
  // from Load to Store, which building the outer tuple does not do.
  set_context(result, ExprContext::Store, true);
  return result;
}

}  // namespace zorbek::python::detail
