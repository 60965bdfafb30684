// Statements: simple statements, blocks, compound statements, definitions
// with their parameter and type-parameter lists, imports.

#include <fmt/format.h>

#include "python/parser_internal.hpp"

namespace zorbek::python::detail {
namespace {

// Writes op only when it returns true; for other tokens op keeps the caller's value. The caller
// can therefore pass a default-initialised op and go on to test for a plain `=` when the answer is
// false.
bool is_augassign(TokenKind k, BinaryOperator& op) {
  switch (k) {
    case TokenKind::PlusEqual: op = BinaryOperator::Add; return true;
    case TokenKind::MinusEqual: op = BinaryOperator::Sub; return true;
    case TokenKind::StarEqual: op = BinaryOperator::Mult; return true;
    case TokenKind::AtEqual: op = BinaryOperator::MatMult; return true;
    case TokenKind::SlashEqual: op = BinaryOperator::Div; return true;
    case TokenKind::PercentEqual: op = BinaryOperator::Mod; return true;
    case TokenKind::AmpersandEqual: op = BinaryOperator::BitAnd; return true;
    case TokenKind::VerticalBarEqual: op = BinaryOperator::BitOr; return true;
    case TokenKind::CircumflexEqual: op = BinaryOperator::BitXor; return true;
    case TokenKind::LeftShiftEqual: op = BinaryOperator::LShift; return true;
    case TokenKind::RightShiftEqual: op = BinaryOperator::RShift; return true;
    case TokenKind::DoubleStarEqual: op = BinaryOperator::Pow; return true;
    case TokenKind::DoubleSlashEqual: op = BinaryOperator::FloorDiv; return true;
    default: return false;
  }
}

}  // namespace

// The top-level statements pile up on scratch_ above the mark, and take moves them into the
// module. The module's range runs from 0 to the end of the text rather than from the first token
// to the last, so leading and trailing comments and blank lines are inside it.
const Module* Parser::parse_file() {
  std::size_t m = mark();
  statements_until(TokenKind::EndOfFile);
  expect(TokenKind::EndOfFile, "end of file");
  auto* mod = mk<Module>(0, static_cast<std::uint32_t>(src_.size()));
  mod->body = take<Stmt>(m);
  return mod;
}

// Pushes each statement on scratch_ and leaves mark and take to the caller. Stopping at EndOfFile
// as well lets the loop finish when the wanted token never comes; the caller's expect then turns
// that into a failure.
void Parser::statements_until(TokenKind end) {
  while (!at(end) && !at(TokenKind::EndOfFile)) {
    statement();
  }
}

// Picks the statement form from the current token and pushes the result instead of returning it,
// because one line of simple statements can yield several nodes.
void Parser::statement() {
  const std::uint32_t s = start();
  switch (kind()) {
    // fail does not return, so this case cannot run on into the next one.
    case TokenKind::Indent: fail("unexpected indent");
    case TokenKind::If: push(compound_if()); return;
    case TokenKind::While: push(compound_while()); return;
    case TokenKind::For: push(compound_for(s, false)); return;
    case TokenKind::With: push(compound_with(s, false)); return;
    case TokenKind::Try: push(compound_try()); return;
    case TokenKind::Def: push(function_def(s, {}, false)); return;
    case TokenKind::Class: push(class_def(s, {})); return;
    case TokenKind::At: push(decorated()); return;
    case TokenKind::Async:
      // s was read before this step, so an async statement's range begins at `async`. The cursor
      // then rests on the inner keyword, which the called method skips itself.
      advance();
      if (at(TokenKind::Def)) {
        push(function_def(s, {}, true));
      } else if (at(TokenKind::For)) {
        push(compound_for(s, true));
      } else if (at(TokenKind::With)) {
        push(compound_with(s, true));
      } else {
        fail("invalid syntax");
      }
      return;
    case TokenKind::Name:
      // `match` arrives as an ordinary name, so it is tried as a statement first. If that is
      // refused, the same tokens are read again as a simple statement, which keeps `match = 1` and
      // `match(x)` working. This needs the cursor to be back on the name by then.
      if (at_name("match")) {
        const Stmt* m = nullptr;
        if (match_statement_start(m)) {
          push(m);
          return;
        }
      }
      simple_statements();
      return;
    default: simple_statements(); return;
  }
}

// Reads one logical line and pushes one node per statement, so `a; b` adds two entries to the
// caller's list.
void Parser::simple_statements() {
  for (;;) {
    push(simple_statement());
    // The second test permits a trailing semicolon: in `a; b;` the semicolon after b is accepted,
    // the next token is Newline, and the loop ends instead of asking for a third statement.
    if (!accept(TokenKind::Semicolon) || at(TokenKind::Newline)) {
      break;
    }
  }
  expect(TokenKind::Newline, "newline");
}

const Stmt* Parser::simple_statement() {
  const std::uint32_t s = start();
  // For statements that are a single keyword. The node is made while the cursor is still on the
  // keyword, so its end is filled in after advance, when prev_end() gives the keyword's end.
  auto bare = [&](auto* node) {
    advance();
    node->range = Range{s, prev_end()};
    return node;
  };
  switch (kind()) {
    case TokenKind::Pass: return bare(mk<Pass>(s, s));
    case TokenKind::Break: return bare(mk<Break>(s, s));
    case TokenKind::Continue: return bare(mk<Continue>(s, s));
    case TokenKind::Return: {
      advance();
      // A bare `return` keeps a null value, and its range then ends at the keyword, since
      // prev_end() reports the last token consumed.
      const Expr* v = starts_expression_token(kind()) ? star_expressions() : nullptr;
      auto* n = mk<Return>(s, prev_end());
      n->value = v;
      return n;
    }
    case TokenKind::Raise: {
      advance();
      const Expr* exc = nullptr;
      const Expr* cause = nullptr;
      // `from` is looked for only after an exception expression, so cause is never set while exc
      // is null.
      if (starts_expression_token(kind())) {
        exc = expression();
        if (accept(TokenKind::From)) {
          cause = expression();
        }
      }
      auto* n = mk<Raise>(s, prev_end());
      n->exc = exc, n->cause = cause;
      return n;
    }
    case TokenKind::Global: return global_or_nonlocal(true);
    case TokenKind::Nonlocal: return global_or_nonlocal(false);
    case TokenKind::Del: return del_stmt();
    case TokenKind::Assert: {
      advance();
      const Expr* test = expression();
      const Expr* msg = accept(TokenKind::Comma) ? expression() : nullptr;
      auto* n = mk<Assert>(s, prev_end());
      n->test = test, n->msg = msg;
      return n;
    }
    case TokenKind::Import: return import_stmt();
    case TokenKind::From: return import_from();
    default:
      // This check consumes nothing, so a line such as `type = 3` or `type(x)` still reaches
      // expression_statement with the cursor on its first token.
      if (looks_like_type_alias()) {
        return type_alias();
      }
      return expression_statement();
  }
}

// Reads the left side as an ordinary expression, then lets the next token decide what it was: `:`
// makes an annotation, an operator such as `+=` an augmented assignment, `=` a chain of
// assignments, and anything else a plain expression statement.
const Stmt* Parser::expression_statement() {
  const std::uint32_t s = start();
  // Must be noted before parsing, because the test below sees just the kind of the resulting node.
  // `x: int` is simple but `(x): int` is not, though both give a Name.
  const bool starts_with_paren = at(TokenKind::LeftParen);
  const Expr* lhs = yield_or_star_expressions();
  BinaryOperator op{};
  if (at(TokenKind::Colon)) {
    bool simple = false;
    switch (lhs->kind) {
      case NodeKind::Name: simple = !starts_with_paren; break;
      // Valid targets, but simple stays false, as it is reserved for plain names.
      case NodeKind::Attribute:
      case NodeKind::Subscript: break;
      case NodeKind::Tuple: fail("only single target (not tuple) can be annotated");
      case NodeKind::List: fail("only single target (not list) can be annotated");
      default: fail("illegal target for annotation");
    }
    // Runs after the kind check, so a tuple or list gets the message about annotations and not one
    // about assignment targets.
    set_context(lhs, ExprContext::Store, false);
    advance();
    const Expr* annotation = expression();
    // The value is optional: `x: int` on its own declares without assigning and leaves value null.
    const Expr* value = accept(TokenKind::Equal) ? yield_or_star_expressions() : nullptr;
    auto* n = mk<AnnAssign>(s, prev_end());
    n->target = lhs, n->annotation = annotation, n->value = value, n->simple = simple;
    return n;
  }
  if (is_augassign(kind(), op)) {
    // An augmented assignment has exactly one target, so `a, b += 1` is refused here, where a
    // plain `=` would accept the tuple.
    if (lhs->kind != NodeKind::Name && lhs->kind != NodeKind::Attribute && lhs->kind != NodeKind::Subscript) {
      fail(fmt::format("'{}' is an illegal expression for augmented assignment", describe(lhs)));
    }
    set_context(lhs, ExprContext::Store, false);
    advance();
    const Expr* value = yield_or_star_expressions();
    auto* n = mk<AugAssign>(s, prev_end());
    n->target = lhs, n->op = op, n->value = value;
    return n;
  }
  if (!at(TokenKind::Equal)) {
    auto* n = mk<ExprStmt>(s, prev_end());
    n->value = lhs;
    return n;
  }
  // Everything between the `=` signs goes on the stack and the last entry is popped as the value.
  // For `a = b = c` the stack holds a, b, c; c becomes the value, and a and b become the targets.
  std::size_t m = mark();
  push(lhs);
  while (accept(TokenKind::Equal)) {
    push(yield_or_star_expressions());
  }
  const Expr* value = static_cast<const Expr*>(scratch_.back());
  scratch_.pop_back();
  // Targets are converted only now, because an expression is known to be a target and not the
  // value once another `=` has followed it. Failures point at the offending target, not at the
  // cursor.
  for (std::size_t k = m; k < scratch_.size(); ++k) {
    const auto* target = static_cast<const Expr*>(scratch_[k]);
    if (target->kind == NodeKind::Yield || target->kind == NodeKind::YieldFrom) {
      fail_at("assignment to yield expression not possible", target->range.start);
    }
    set_context(target, ExprContext::Store, true);
  }
  auto targets = take<Expr>(m);
  auto* n = mk<Assign>(s, prev_end());
  n->targets = targets, n->value = value;
  return n;
}

// Reads the colon and the suite, either indented or on the same line, and stores in end the offset
// where the suite's last real token stops. Compound statements use that for their own range. The
// Depth guard counts each level of nested blocks.
Nodes<const Stmt> Parser::block(std::uint32_t& end) {
  Depth d(*this);
  expect(TokenKind::Colon, "':'");
  // Entries already on scratch_ below this mark belong to callers, such as the clauses compound_if
  // has gathered so far, and stay untouched.
  std::size_t m = mark();
  if (accept(TokenKind::Newline)) {
    if (!at(TokenKind::Indent)) {
      fail("expected an indented block");
    }
    advance();
    // Nested blocks consume their own Dedent, so the one that stops this loop closes this block.
    statements_until(TokenKind::Dedent);
    expect(TokenKind::Dedent, "dedent");
  } else {
    simple_statements();
  }
  auto body = take<Stmt>(m);
  // A compound statement ends at the last token of its block, which may be a
  // trailing semicolon.
  std::size_t k = i_;
  // prev_end() would give the end of a layout token here, so step back over those. With `a`,
  // Newline, Dedent just consumed, k drops by two and t_[k - 1] is `a`. Several dedents in a row,
  // from nested blocks, are skipped the same way.
  while (k > 0 && (t_[k - 1].kind == TokenKind::Newline || t_[k - 1].kind == TokenKind::Indent ||
                   t_[k - 1].kind == TokenKind::Dedent)) {
    --k;
  }
  // The index is valid because the colon consumed above is not a layout token, so the walk stops
  // before k can reach 0.
  end = t_[k - 1].range.end;
  return body;
}

// Keeps `elif` and `else` as a flat list of clauses instead of nesting further If nodes. Each
// block overwrites end, so the statement finishes where its last clause does.
const Stmt* Parser::compound_if() {
  const std::uint32_t s = start();
  advance();
  const Expr* test = named_expression();
  std::uint32_t end = 0;
  auto body = block(end);
  // Taken after the body has left scratch_, so just the clauses lie above it.
  std::size_t m = mark();
  while (at(TokenKind::Elif) || at(TokenKind::Else)) {
    const std::uint32_t cs = start();
    const Expr* ctest = nullptr;
    bool is_else = at(TokenKind::Else);
    advance();
    if (!is_else) {
      ctest = named_expression();
    }
    auto cbody = block(end);
    auto* c = mk<ElifElseClause>(cs, end);
    // A null test marks the `else` clause.
    c->test = ctest, c->body = cbody;
    push(c);
    if (is_else) {
      break;
    }
  }
  auto* n = mk<If>(s, end);
  n->test = test, n->body = body, n->clauses = take<ElifElseClause>(m);
  return n;
}

// Both blocks write the same end, so the range reaches to the `else` suite when there is one;
// otherwise orelse stays empty.
const Stmt* Parser::compound_while() {
  const std::uint32_t s = start();
  advance();
  const Expr* test = named_expression();
  std::uint32_t end = 0;
  auto body = block(end);
  Nodes<const Stmt> orelse;
  if (accept(TokenKind::Else)) {
    orelse = block(end);
  }
  auto* n = mk<While>(s, end);
  n->test = test, n->body = body, n->orelse = orelse;
  return n;
}

// The cursor is on `for`; s comes from the caller because it may lie earlier, at `async`.
const Stmt* Parser::compound_for(std::uint32_t s, bool is_async) {
  advance();
  // `in` is passed as the stop token because it is also a comparison operator: read as a plain
  // expression, `x in xs` would be a single comparison.
  const Expr* target = target_list(TokenKind::In);
  expect(TokenKind::In, "'in'");
  const Expr* iter = star_expressions();
  std::uint32_t end = 0;
  auto body = block(end);
  Nodes<const Stmt> orelse;
  if (accept(TokenKind::Else)) {
    orelse = block(end);
  }
  auto* n = mk<For>(s, end);
  n->is_async = is_async, n->target = target, n->iter = iter, n->body = body, n->orelse = orelse;
  return n;
}

// Reads one `expr` or `expr as target`. in_parens changes only which tokens may follow the target,
// by also allowing a closing parenthesis.
const WithItem* Parser::with_item(bool in_parens) {
  const std::uint32_t s = start();
  const Expr* e = expression();
  const Expr* target = nullptr;
  if (accept(TokenKind::As)) {
    if (at(TokenKind::Star)) {
      const std::uint32_t a = start();
      advance();
      const Expr* v = binary(5);
      auto* st = mk<Starred>(a, prev_end());
      st->value = v;
      target = st;
    } else {
      target = binary(5);
    }
    set_context(target, ExprContext::Store, true);
    // Checks at once that the target ended where an item can end. During the speculative reading
    // in compound_with, this failure is what sends the parser back to the form without
    // parentheses.
    if (!at(TokenKind::Comma) && !at(TokenKind::Colon) && !(in_parens && at(TokenKind::RightParen))) {
      fail("invalid syntax");
    }
  }
  auto* n = mk<WithItem>(s, prev_end());
  n->context_expr = e, n->optional_vars = target;
  return n;
}

// An opening parenthesis may enclose the item list or just begin an expression. The list reading
// is tried first, so `with (a, b):` gives two items, not one tuple. For `with (a) as x:` the list
// reading finds `as` where the colon must be, is rolled back, and `(a)` is read again as an
// expression.
const Stmt* Parser::compound_with(std::uint32_t s, bool is_async) {
  advance();
  Nodes<const WithItem> items;
  bool parenthesized = at(TokenKind::LeftParen) && attempt([&] {
                         advance();
                         std::size_t m = mark();
                         for (;;) {
                           push(with_item(true));
                           // A trailing comma is allowed inside the parentheses; the form without
                           // them below goes straight on to another item after a comma.
                           if (!accept(TokenKind::Comma) || at(TokenKind::RightParen)) {
                             break;
                           }
                         }
                         expect(TokenKind::RightParen, "')'");
                         if (!at(TokenKind::Colon)) {
                           fail("invalid syntax");
                         }
                         // Assigned as the last step, after every check has passed, so an
                         // abandoned attempt leaves items empty.
                         items = take<WithItem>(m);
                       });
  if (!parenthesized) {
    std::size_t m = mark();
    do {
      push(with_item(false));
    } while (accept(TokenKind::Comma));
    items = take<WithItem>(m);
  }
  std::uint32_t end = 0;
  auto body = block(end);
  auto* n = mk<With>(s, end);
  n->is_async = is_async, n->items = items, n->body = body;
  return n;
}

// Collects the handlers, then the optional `else` and `finally` suites, and passes the same end to
// each block so that the last one fixes the range.
const Stmt* Parser::compound_try() {
  const std::uint32_t s = start();
  advance();
  std::uint32_t end = 0;
  auto body = block(end);
  std::size_t m = mark();
  bool star_seen = false;
  bool plain_seen = false;
  while (at(TokenKind::Except)) {
    const std::uint32_t hs = start();
    advance();
    bool star = accept(TokenKind::Star);
    // Either kind may come first, but the second kind then fails. At most one of the two flags is
    // therefore set, and star_seen alone is enough to fill is_star.
    if ((star && plain_seen) || (!star && star_seen)) {
      fail("cannot have both 'except' and 'except*' on the same 'try'");
    }
    (star ? star_seen : plain_seen) = true;
    if (star) {
      report(UnsupportedSyntaxKind::ExceptStar, Range{hs, prev_end()});
    }
    const Expr* type = nullptr;
    const Identifier* name = nullptr;
    // A handler with no type is accepted for plain `except` and refused for `except*`.
    if (!at(TokenKind::Colon)) {
      const std::uint32_t ts = start();
      type = expression();
      // `except A, B:` is read as a tuple of A and B marked as not parenthesized, and reported as
      // version-dependent syntax without stopping the parse. The inner mark keeps earlier
      // handlers, already on scratch_, out of the tuple.
      if (at(TokenKind::Comma)) {
        std::size_t mt = mark();
        push(type);
        while (accept(TokenKind::Comma)) {
          push(expression());
        }
        auto* t = mk<Tuple>(ts, prev_end());
        t->elts = take<Expr>(mt), t->ctx = ExprContext::Load, t->parenthesized = false;
        type = t;
        report(UnsupportedSyntaxKind::UnparenthesizedExceptTuple, t->range);
        // Adding `as` to the form without parentheses is a hard failure, not just a report.
        if (at(TokenKind::As)) {
          fail("multiple exception types must be parenthesized when using 'as'");
        }
      }
      if (accept(TokenKind::As)) {
        name = identifier(expect(TokenKind::Name, "name"));
      }
    } else if (star) {
      fail("expected one or more exception types");
    }
    auto hbody = block(end);
    auto* h = mk<ExceptHandler>(hs, end);
    h->type = type, h->name = name, h->body = hbody;
    push(h);
  }
  auto handlers = take<ExceptHandler>(m);
  Nodes<const Stmt> orelse;
  Nodes<const Stmt> finalbody;
  // `else` needs a handler before it. With none, the token is left in place, `finally` does not
  // match either, and the failure below is raised.
  if (!handlers.empty() && accept(TokenKind::Else)) {
    orelse = block(end);
  }
  if (accept(TokenKind::Finally)) {
    finalbody = block(end);
  }
  // An empty finalbody is taken to mean that there was no `finally`.
  if (handlers.empty() && finalbody.empty()) {
    fail("expected 'except' or 'finally' block");
  }
  auto* n = mk<Try>(s, end);
  n->is_star = star_seen, n->body = body, n->handlers = handlers, n->orelse = orelse, n->finalbody = finalbody;
  return n;
}

// s is the position of the first `@`, so the range of the resulting function or class includes its
// decorators. The list is taken off scratch_ before the definition itself is parsed.
const Stmt* Parser::decorated() {
  const std::uint32_t s = start();
  std::size_t m = mark();
  while (at(TokenKind::At)) {
    const std::uint32_t ds = start();
    advance();
    const Expr* e = named_expression();
    auto* d = mk<Decorator>(ds, prev_end());
    d->expression = e;
    push(d);
    expect(TokenKind::Newline, "newline");
  }
  auto decorators = take<Decorator>(m);
  if (at(TokenKind::Def)) {
    return function_def(s, decorators, false);
  }
  // `async` is consumed only when `def` follows, because decorators cannot precede `async for` or
  // `async with`. Afterwards the cursor is on `def`, as function_def expects.
  if (at(TokenKind::Async) && peek_kind(1) == TokenKind::Def) {
    advance();
    return function_def(s, decorators, true);
  }
  if (at(TokenKind::Class)) {
    return class_def(s, decorators);
  }
  fail("invalid syntax");
}

// Expects the cursor on `def`. s may lie earlier, at `async` or at the first decorator.
const Stmt* Parser::function_def(std::uint32_t s, Nodes<const Decorator> decorators, bool is_async) {
  advance();
  const Identifier* name = identifier(expect(TokenKind::Name, "function name"));
  const TypeParamList* tp = at(TokenKind::LeftBracket) ? type_params() : nullptr;
  const std::uint32_t ps = start();
  expect(TokenKind::LeftParen, "'('");
  // parameters() starts inside the parentheses, while the node should cover them too, so its range
  // is widened below. The cast is sound because mk created the node as a non-const object.
  auto* params = const_cast<Parameters*>(parameters(TokenKind::RightParen, false));
  expect(TokenKind::RightParen, "')'");
  params->range = Range{ps, prev_end()};
  const Expr* returns = accept(TokenKind::RightArrow) ? expression() : nullptr;
  std::uint32_t end = 0;
  auto body = block(end);
  auto* n = mk<FunctionDef>(s, end);
  n->is_async = is_async, n->decorators = decorators, n->name = name, n->type_params = tp;
  n->parameters = params, n->returns = returns, n->body = body;
  return n;
}

// arguments stays null when the class has no parentheses after its name.
const Stmt* Parser::class_def(std::uint32_t s, Nodes<const Decorator> decorators) {
  advance();
  const Identifier* name = identifier(expect(TokenKind::Name, "class name"));
  const TypeParamList* tp = at(TokenKind::LeftBracket) ? type_params() : nullptr;
  const Arguments* args = nullptr;
  if (at(TokenKind::LeftParen)) {
    const Expr* genexp = nullptr;
    args = call_arguments(start(), genexp);
    // The argument reader is shared with calls, where a bare generator such as `f(x for x in y)`
    // is legal. As a list of base classes it is not, so it is refused here.
    if (genexp != nullptr) {
      fail_at("invalid syntax", genexp->range.start);
    }
  }
  std::uint32_t end = 0;
  auto body = block(end);
  auto* n = mk<ClassDef>(s, end);
  n->decorators = decorators, n->name = name, n->type_params = tp, n->arguments = args;
  n->body = body;
  return n;
}

// Reads a name and its annotation; defaults are left to parameters(), which treats them
// differently for each sort of parameter.
const Parameter* Parser::parameter(bool lambda, bool star) {
  const std::uint32_t s = start();
  const Identifier* name = identifier(expect(TokenKind::Name, "parameter name"));
  const Expr* annotation = nullptr;
  // In a lambda the colon ends the parameter list, so it must not be taken as the start of an
  // annotation.
  if (!lambda && accept(TokenKind::Colon)) {
    // A starred annotation, as in `*args: *Ts`, is accepted only on the parameter that carries the
    // `*`.
    if (star && at(TokenKind::Star)) {
      const std::uint32_t as = start();
      advance();
      const Expr* v = expression();
      auto* st = mk<Starred>(as, prev_end());
      st->value = v, st->ctx = ExprContext::Load;
      report(UnsupportedSyntaxKind::StarAnnotation, st->range);
      annotation = st;
    } else {
      annotation = expression();
    }
  }
  auto* p = mk<Parameter>(s, prev_end());
  p->name = name, p->annotation = annotation;
  return p;
}

// Parameters that can take a default go on scratch_ in one run, and two counts split it at the
// end. For `a, /, b, *, c`, posonly is 1 and positional is 2, so the three entries divide into a,
// then b, then c. Starred parameters are kept apart in vararg and kwarg.
const Parameters* Parser::parameters(TokenKind close, bool lambda) {
  const std::uint32_t s = start();
  std::size_t m = mark();
  std::size_t posonly = 0;
  std::size_t positional = 0;  // positional entries before `*`
  bool seen_slash = false;
  bool seen_star = false;
  bool bare_star = false;
  bool seen_default = false;
  const Parameter* vararg = nullptr;
  const Parameter* kwarg = nullptr;
  while (!at(close)) {
    if (at(TokenKind::Slash)) {
      if (seen_star) {
        fail("/ must be ahead of *");
      }
      if (seen_slash) {
        fail("/ may appear only once");
      }
      if (scratch_.size() == m) {
        fail("at least one argument must precede /");
      }
      advance();
      seen_slash = true;
      // Everything read so far becomes positional-only; without a slash the count stays 0.
      posonly = scratch_.size() - m;
    } else if (at(TokenKind::Star)) {
      if (seen_star) {
        fail("* argument may appear only once");
      }
      advance();
      seen_star = true;
      // Freezes the positional count, so whatever is pushed from here on is keyword-only.
      positional = scratch_.size() - m;
      if (at(TokenKind::Name)) {
        vararg = parameter(lambda, true);
        if (at(TokenKind::Equal)) {
          fail("var-positional argument cannot have default value");
        }
      } else {
        bare_star = true;
      }
    } else if (at(TokenKind::DoubleStar)) {
      advance();
      kwarg = parameter(lambda, false);
      if (at(TokenKind::Equal)) {
        fail("var-keyword argument cannot have default value");
      }
      // One trailing comma may follow `**kwargs`, but nothing else. The break skips the comma
      // handling at the foot of the loop, since the comma is already consumed.
      accept(TokenKind::Comma);
      if (!at(close)) {
        fail("arguments cannot follow var-keyword argument");
      }
      break;
    } else {
      const std::uint32_t ps = start();
      const Parameter* p = parameter(lambda, false);
      const Expr* def = accept(TokenKind::Equal) ? expression() : nullptr;
      // The rule on default order ends at the star: `a=1, b` fails, while `a=1, *, b` is fine
      // because b is passed by keyword.
      if (!seen_star) {
        if (def != nullptr) {
          seen_default = true;
        } else if (seen_default) {
          fail_at("parameter without a default follows parameter with a default", ps);
        }
      }
      auto* pd = mk<ParameterWithDefault>(ps, prev_end());
      pd->parameter = p, pd->default_value = def;
      push(pd);
    }
    if (!accept(TokenKind::Comma)) {
      break;
    }
  }
  if (!seen_star) {
    positional = scratch_.size() - m;
  }
  // Nothing was pushed after the bare star, so it separates nothing. `*, **kw` fails too, as kwarg
  // is not on scratch_.
  if (bare_star && scratch_.size() - m == positional) {
    fail("named arguments must follow bare *");
  }
  auto* n = mk<Parameters>(s, prev_end());
  auto all = take<ParameterWithDefault>(m);
  // posonly cannot exceed positional, because a slash after a star was refused above, so the
  // subtraction cannot wrap.
  n->posonlyargs = all.subspan(0, posonly);
  n->args = all.subspan(posonly, positional - posonly);
  n->kwonlyargs = all.subspan(positional);
  n->vararg = vararg, n->kwarg = kwarg;
  return n;
}

// Expects the cursor on `[`. The whole list is reported once, and each parameter with a default
// adds a report of its own.
const TypeParamList* Parser::type_params() {
  const std::uint32_t s = start();
  advance();
  if (at(TokenKind::RightBracket)) {
    fail("Type parameter list cannot be empty");
  }
  std::size_t m = mark();
  for (;;) {
    const std::uint32_t ps = start();
    const Expr* def = nullptr;
    if (accept(TokenKind::Star)) {
      const Identifier* name = identifier(expect(TokenKind::Name, "name"));
      // Only this kind of parameter accepts a starred default, as in `*Ts = *X`; the other two use
      // expression().
      def = accept(TokenKind::Equal) ? star_expression() : nullptr;
      auto* t = mk<TypeVarTuple>(ps, prev_end());
      t->name = name, t->default_value = def;
      push(t);
    } else if (accept(TokenKind::DoubleStar)) {
      const Identifier* name = identifier(expect(TokenKind::Name, "name"));
      def = accept(TokenKind::Equal) ? expression() : nullptr;
      auto* t = mk<ParamSpec>(ps, prev_end());
      t->name = name, t->default_value = def;
      push(t);
    } else {
      const Identifier* name = identifier(expect(TokenKind::Name, "name"));
      const Expr* bound = accept(TokenKind::Colon) ? expression() : nullptr;
      def = accept(TokenKind::Equal) ? expression() : nullptr;
      auto* t = mk<TypeVar>(ps, prev_end());
      t->name = name, t->bound = bound, t->default_value = def;
      push(t);
    }
    if (def != nullptr) {
      report(UnsupportedSyntaxKind::TypeParameterDefault, Range{ps, prev_end()});
    }
    if (!accept(TokenKind::Comma) || at(TokenKind::RightBracket)) {
      break;
    }
  }
  expect(TokenKind::RightBracket, "']'");
  auto* n = mk<TypeParamList>(s, prev_end());
  n->params = take<TypeParam>(m);
  report(UnsupportedSyntaxKind::TypeParameters, n->range);
  return n;
}

// `type` is an ordinary name, so three tokens are examined: `type X =` and `type X[` match. Two
// names side by side do not form an expression, so `type = 1` and `type[X]` are left alone.
bool Parser::looks_like_type_alias() const {
  return at_name("type") && peek_kind(1) == TokenKind::Name &&
         (peek_kind(2) == TokenKind::Equal || peek_kind(2) == TokenKind::LeftBracket);
}

const Stmt* Parser::type_alias() {
  const std::uint32_t s = start();
  advance();
  // looks_like_type_alias has already established that this token is a name, so it is used without
  // expect. The node is built by hand so that it carries the Store context.
  auto* name = mk<Name>(start(), cur().range.end);
  name->id = normalize_identifier(text(cur()));
  name->ctx = ExprContext::Store;
  advance();
  const TypeParamList* tp = at(TokenKind::LeftBracket) ? type_params() : nullptr;
  expect(TokenKind::Equal, "'='");
  const Expr* value = expression();
  auto* n = mk<TypeAlias>(s, prev_end());
  n->name = name, n->type_params = tp, n->value = value;
  report(UnsupportedSyntaxKind::TypeAliasStatement, n->range);
  return n;
}

// A single name goes through identifier(). A dotted one becomes a single string joined without the
// spaces the source may contain, so `a . b` gives "a.b" while the range still covers the original
// text.
const Identifier* Parser::dotted_name() {
  const std::uint32_t s = start();
  const Token& first = expect(TokenKind::Name, "name");
  if (!at(TokenKind::Dot)) {
    return identifier(first);
  }
  std::string joined(normalize_identifier(text(first)));
  while (accept(TokenKind::Dot)) {
    joined += '.';
    joined += normalize_identifier(text(expect(TokenKind::Name, "name")));
  }
  auto* id = mk<Identifier>(s, prev_end());
  // joined dies on return, so its text has to be copied into the arena that holds the node.
  id->text = arena_.copy_text(joined);
  return id;
}

const Stmt* Parser::import_stmt() {
  const std::uint32_t s = start();
  advance();
  std::size_t m = mark();
  // A name must follow each comma, so a trailing comma fails in dotted_name.
  do {
    const std::uint32_t as = start();
    const Identifier* name = dotted_name();
    const Identifier* asname = accept(TokenKind::As) ? identifier(expect(TokenKind::Name, "name")) : nullptr;
    auto* a = mk<Alias>(as, prev_end());
    a->name = name, a->asname = asname;
    push(a);
  } while (accept(TokenKind::Comma));
  auto* n = mk<Import>(s, prev_end());
  n->names = take<Alias>(m);
  return n;
}

const Stmt* Parser::import_from() {
  const std::uint32_t s = start();
  advance();
  std::uint32_t level = 0;
  while (at(TokenKind::Dot) || at(TokenKind::Ellipsis)) {
    // Three dots in a row can arrive as one Ellipsis token. `from ....a` read as Ellipsis and Dot
    // adds 3 and 1, giving level 4.
    level += at(TokenKind::Dot) ? 1u : 3u;
    advance();
  }
  // The module may be missing only after at least one dot, as in `from . import x`.
  const Identifier* module = at(TokenKind::Name) ? dotted_name() : nullptr;
  if (module == nullptr && level == 0) {
    fail("invalid syntax");
  }
  expect(TokenKind::Import, "'import'");
  std::size_t m = mark();
  if (at(TokenKind::Star)) {
    // Both nodes take their range from the current token, so they are made before advance. The
    // text is a string literal, which lives for the whole program and needs no arena copy.
    auto* id = mk<Identifier>(start(), cur().range.end);
    id->text = "*";
    auto* a = mk<Alias>(start(), cur().range.end);
    a->name = id, a->asname = nullptr;
    advance();
    push(a);
  } else {
    bool parens = accept(TokenKind::LeftParen);
    for (;;) {
      const std::uint32_t as = start();
      const Identifier* name = identifier(expect(TokenKind::Name, "name"));
      const Identifier* asname = accept(TokenKind::As) ? identifier(expect(TokenKind::Name, "name")) : nullptr;
      auto* a = mk<Alias>(as, prev_end());
      a->name = name, a->asname = asname;
      push(a);
      if (!accept(TokenKind::Comma)) {
        break;
      }
      if (parens && at(TokenKind::RightParen)) {
        break;
      }
      // Detects the trailing comma here to give a specific message; otherwise the next round would
      // merely complain about a missing name.
      if (!parens && (at(TokenKind::Newline) || at(TokenKind::Semicolon))) {
        fail("trailing comma not allowed without surrounding parentheses");
      }
    }
    if (parens) {
      expect(TokenKind::RightParen, "')'");
    }
  }
  auto* n = mk<ImportFrom>(s, prev_end());
  n->module = module, n->names = take<Alias>(m), n->level = level;
  return n;
}

// The two statements differ only in node type, so the names are read once and the flag picks the
// node.
const Stmt* Parser::global_or_nonlocal(bool global) {
  const std::uint32_t s = start();
  advance();
  std::size_t m = mark();
  do {
    push(identifier(expect(TokenKind::Name, "name")));
  } while (accept(TokenKind::Comma));
  auto names = take<Identifier>(m);
  if (global) {
    auto* n = mk<Global>(s, prev_end());
    n->names = names;
    return n;
  }
  auto* n = mk<Nonlocal>(s, prev_end());
  n->names = names;
  return n;
}

const Stmt* Parser::del_stmt() {
  const std::uint32_t s = start();
  advance();
  std::size_t m = mark();
  for (;;) {
    // Refused up front, so that the message speaks of deleting.
    if (at(TokenKind::Star)) {
      fail("cannot delete starred");
    }
    const Expr* e = binary(5);
    set_context(e, ExprContext::Del, false);
    push(e);
    // A trailing comma is legal, so `del a,` ends here with one target instead of asking for
    // another.
    if (!accept(TokenKind::Comma) || at(TokenKind::Newline) || at(TokenKind::Semicolon)) {
      break;
    }
  }
  auto* n = mk<Delete>(s, prev_end());
  n->targets = take<Expr>(m);
  return n;
}

}  // namespace zorbek::python::detail
