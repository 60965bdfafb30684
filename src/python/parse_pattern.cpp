// The match statement: soft-keyword disambiguation, case blocks and patterns.

#include "python/parser_internal.hpp"

namespace zorbek::python::detail {

// `match` starts a match statement only when `match <subject>:` followed by a
// newline and an indented block parses; otherwise it is a plain name and the
// line is parsed again as an ordinary statement.
bool Parser::match_statement_start(const Stmt*& out) {
  const std::uint32_t s = start();
  const Expr* subject = nullptr;
  // A failure inside attempt() makes this method return false with out untouched; for match(x) on
  // its own line it is the missing colon. The indent is tested but not consumed, as match_body()
  // does that.
  bool ok = attempt([&] {
    advance();
    const std::uint32_t ss = start();
    const Expr* first = star_named_expression();
    // A comma makes the subject a tuple even with one element, as in match a,: here. A lone
    // starred subject is rejected, while *a, passes.
    if (at(TokenKind::Comma)) {
      std::size_t m = mark();
      push(first);
      while (accept(TokenKind::Comma)) {
        if (at(TokenKind::Colon)) {
          break;
        }
        push(star_named_expression());
      }
      auto* t = mk<Tuple>(ss, prev_end());
      t->elts = take<Expr>(m), t->ctx = ExprContext::Load, t->parenthesized = false;
      first = t;
    } else if (first->kind == NodeKind::Starred) {
      fail("invalid syntax");
    }
    subject = first;
    expect(TokenKind::Colon, "':'");
    // The newline separates the statement from an annotation: match[i]: int = 3 reads as far as
    // the colon, then fails here and is parsed as an ordinary statement.
    expect(TokenKind::Newline, "newline");
    if (!at(TokenKind::Indent)) {
      fail("expected an indented block");
    }
  });
  if (!ok) {
    return false;
  }
  // Runs outside attempt(), so an error in a case block stays an error and does not turn match
  // back into a plain name.
  out = match_body(s, subject);
  return true;
}

// block() sets end for each case, so the Match node ends with the body of its last case and not at
// the dedent. The scratch stack keeps the finished cases while nested statements use the space
// above them.
const Stmt* Parser::match_body(std::uint32_t s, const Expr* subject) {
  advance();  // the indent
  std::size_t m = mark();
  std::uint32_t end = 0;
  while (!at(TokenKind::Dedent) && !at(TokenKind::EndOfFile)) {
    if (!at_name("case")) {
      fail("expected 'case' block");
    }
    const std::uint32_t cs = start();
    advance();
    const Pattern* p = patterns();
    const Expr* guard = accept(TokenKind::If) ? named_expression() : nullptr;
    auto body = block(end);
    auto* c = mk<MatchCase>(cs, end);
    c->pattern = p, c->guard = guard, c->body = body;
    push(c);
  }
  expect(TokenKind::Dedent, "dedent");
  auto* n = mk<Match>(s, end);
  n->subject = subject, n->cases = take<MatchCase>(m);
  return n;
}

// A comma makes an open sequence: case a,: gives a MatchSequence of one, while case a: gives the
// bare pattern. A star pattern needs such a sequence, so a lone one is rejected.
const Pattern* Parser::patterns() {
  const std::uint32_t s = start();
  const Pattern* first = at(TokenKind::Star) ? star_pattern() : pattern();
  if (!at(TokenKind::Comma)) {
    if (first->kind == NodeKind::MatchStar) {
      fail("invalid syntax");
    }
    return first;
  }
  std::size_t m = mark();
  push(first);
  while (accept(TokenKind::Comma)) {
    if (at(TokenKind::Colon) || at(TokenKind::If)) {
      break;
    }
    push(at(TokenKind::Star) ? star_pattern() : pattern());
  }
  auto* n = mk<MatchSequence>(s, prev_end());
  n->patterns = take<Pattern>(m);
  return n;
}

// The as clause binds more loosely than |, so in a | b as c the name covers the entire MatchOr.
const Pattern* Parser::pattern() {
  const std::uint32_t s = start();
  const Pattern* p = or_pattern();
  if (!accept(TokenKind::As)) {
    return p;
  }
  const Identifier* name = capture_target();
  auto* n = mk<MatchAs>(s, prev_end());
  n->pattern = p, n->name = name;
  return n;
}

// Serves the names after as, * and **. The next token is peeked so that a dotted name, a call or
// an = gets this message instead of a later one.
const Identifier* Parser::capture_target() {
  if (!at(TokenKind::Name)) {
    fail("invalid pattern target");
  }
  if (at_name("_")) {
    fail("cannot use '_' as a target");
  }
  TokenKind next = peek_kind(1);
  if (next == TokenKind::Dot || next == TokenKind::LeftParen || next == TokenKind::Equal) {
    fail("invalid pattern target");
  }
  const Identifier* id = identifier(cur());
  advance();
  return id;
}

// Alternatives are kept flat: 1 | 2 | 3 gives one MatchOr with three patterns. A lone pattern gets
// no wrapper.
const Pattern* Parser::or_pattern() {
  const std::uint32_t s = start();
  const Pattern* first = closed_pattern();
  if (!at(TokenKind::VerticalBar)) {
    return first;
  }
  std::size_t m = mark();
  push(first);
  while (accept(TokenKind::VerticalBar)) {
    push(closed_pattern());
  }
  auto* n = mk<MatchOr>(s, prev_end());
  n->patterns = take<Pattern>(m);
  return n;
}

const Pattern* Parser::star_pattern() {
  const std::uint32_t s = start();
  advance();
  if (!at(TokenKind::Name)) {
    fail("invalid syntax");
  }
  // A null name means *_, which matches the rest without binding; _ is handled here because
  // capture_target() rejects it.
  const Identifier* name = nullptr;
  if (!at_name("_")) {
    name = capture_target();
  } else {
    advance();
  }
  auto* n = mk<MatchStar>(s, prev_end());
  n->name = name;
  return n;
}

// Accepts an optional minus, a number and an optional imaginary part. The minus is wrapped first
// and so belongs to the real part: -3+4j becomes BinOp(UnaryOp(3), Add, 4j). Both 1j+2 and 1+2 are
// rejected.
const Expr* Parser::signed_number() {
  const std::uint32_t s = start();
  bool negative = accept(TokenKind::Minus);
  const Token& t = expect(TokenKind::Number, "number");
  const Expr* value = number(t);
  auto imaginary = [&](const Token& tok) {
    char last = src_[tok.range.end - 1];
    return last == 'j' || last == 'J';
  };
  if (negative) {
    auto* u = mk<UnaryOp>(s, prev_end());
    u->op = UnaryOperator::USub, u->operand = value;
    value = u;
  }
  if (at(TokenKind::Plus) || at(TokenKind::Minus)) {
    if (imaginary(t)) {
      fail("real number required in complex literal");
    }
    BinaryOperator op = at(TokenKind::Plus) ? BinaryOperator::Add : BinaryOperator::Sub;
    advance();
    const Token& imag = expect(TokenKind::Number, "number");
    if (!imaginary(imag)) {
      fail("imaginary number required in complex literal");
    }
    const Expr* right = number(imag);
    auto* b = mk<BinOp>(s, prev_end());
    b->left = value, b->op = op, b->right = right;
    value = b;
  }
  return value;
}

// The current token must be a Name, which the callers check. Nodes nest to the left and all start
// at s: a.b.c is an Attribute c over an Attribute b over the Name a.
const Expr* Parser::name_or_attr() {
  const std::uint32_t s = start();
  auto* n = mk<Name>(s, cur().range.end);
  n->id = normalize_identifier(text(cur()));
  n->ctx = ExprContext::Load;
  advance();
  const Expr* e = n;
  while (accept(TokenKind::Dot)) {
    const Identifier* attr = identifier(expect(TokenKind::Name, "name"));
    auto* a = mk<Attribute>(s, prev_end());
    a->value = e, a->attr = attr, a->ctx = ExprContext::Load;
    e = a;
  }
  return e;
}

// Covers value patterns and mapping keys. f-strings and t-strings come back from strings() as
// other node kinds and are refused, and a key may be a.b but not a bare name x.
const Expr* Parser::literal_expr_for_pattern() {
  switch (kind()) {
    case TokenKind::Number:
    case TokenKind::Minus: return signed_number();
    case TokenKind::String:
    case TokenKind::FStringStart:
    case TokenKind::TStringStart: {
      const Expr* e = strings();
      if (e->kind != NodeKind::Constant) {
        fail_at("patterns may only match literals and attribute lookups", e->range.start);
      }
      return e;
    }
    case TokenKind::None:
    case TokenKind::True:
    case TokenKind::False: return atom();
    case TokenKind::Name: {
      const Expr* e = name_or_attr();
      if (e->kind != NodeKind::Attribute) {
        fail_at("invalid syntax", e->range.start);
      }
      return e;
    }
    default: fail("invalid syntax");
  }
}

const Pattern* Parser::closed_pattern() {
  Depth d(*this);
  const std::uint32_t s = start();
  switch (kind()) {
    case TokenKind::Number:
    case TokenKind::Minus:
    case TokenKind::String:
    case TokenKind::FStringStart:
    case TokenKind::TStringStart: {
      const Expr* v = literal_expr_for_pattern();
      auto* n = mk<MatchValue>(s, prev_end());
      n->value = v;
      return n;
    }
    case TokenKind::None:
    case TokenKind::True:
    case TokenKind::False: {
      auto* n = mk<MatchSingleton>(s, cur().range.end);
      n->value = at(TokenKind::None)   ? ConstantKind::None
                 : at(TokenKind::True) ? ConstantKind::True
                                       : ConstantKind::False;
      advance();
      return n;
    }
    case TokenKind::Name: {
      TokenKind next = peek_kind(1);
      // Without a dot or ( after it the name is a capture, even if it looks like a constant. For _
      // the MatchAs gets neither pattern nor name, which marks the wildcard.
      if (next != TokenKind::Dot && next != TokenKind::LeftParen) {
        if (at_name("_")) {
          advance();
          return mk<MatchAs>(s, prev_end());
        }
        const Identifier* name = identifier(cur());
        advance();
        auto* n = mk<MatchAs>(s, prev_end());
        n->name = name;
        return n;
      }
      const Expr* e = name_or_attr();
      if (at(TokenKind::LeftParen)) {
        return class_pattern(e, s);
      }
      auto* n = mk<MatchValue>(s, prev_end());
      n->value = e;
      return n;
    }
    case TokenKind::LeftParen: {
      advance();
      if (accept(TokenKind::RightParen)) {
        return mk<MatchSequence>(s, prev_end());
      }
      const Pattern* first = at(TokenKind::Star) ? star_pattern() : pattern();
      // Parentheses alone just group: (p) returns p itself with its own range, while () and (p,)
      // are sequences. Square brackets below make a sequence even for one pattern.
      if (!at(TokenKind::Comma)) {
        expect(TokenKind::RightParen, "')'");
        if (first->kind == NodeKind::MatchStar) {
          fail_at("invalid syntax", first->range.start);
        }
        return first;
      }
      std::size_t m = mark();
      push(first);
      while (accept(TokenKind::Comma)) {
        if (at(TokenKind::RightParen)) {
          break;
        }
        push(at(TokenKind::Star) ? star_pattern() : pattern());
      }
      expect(TokenKind::RightParen, "')'");
      auto* n = mk<MatchSequence>(s, prev_end());
      n->patterns = take<Pattern>(m);
      return n;
    }
    case TokenKind::LeftBracket: {
      advance();
      std::size_t m = mark();
      while (!at(TokenKind::RightBracket)) {
        push(at(TokenKind::Star) ? star_pattern() : pattern());
        if (!accept(TokenKind::Comma)) {
          break;
        }
      }
      expect(TokenKind::RightBracket, "']'");
      auto* n = mk<MatchSequence>(s, prev_end());
      n->patterns = take<Pattern>(m);
      return n;
    }
    case TokenKind::LeftBrace: return mapping_pattern();
    default: fail("invalid syntax");
  }
}

const Pattern* Parser::mapping_pattern() {
  const std::uint32_t s = start();
  advance();
  std::size_t m = mark();
  const Identifier* rest = nullptr;
  while (!at(TokenKind::RightBrace)) {
    if (accept(TokenKind::DoubleStar)) {
      // The rest name ends the loop, so nothing but an optional comma may stand before the closing
      // brace.
      rest = capture_target();
      accept(TokenKind::Comma);
      break;
    }
    push(literal_expr_for_pattern());
    expect(TokenKind::Colon, "':'");
    push(pattern());
    if (!accept(TokenKind::Comma)) {
      break;
    }
  }
  expect(TokenKind::RightBrace, "'}'");
  auto* n = mk<MatchMapping>(s, prev_end());
  // Keys and patterns lie alternately on the stack: {1: a, 2: b} leaves 1, a, 2, b above m, so
  // count is 2 and entry k sits at m + 2k and m + 2k + 1. Nested patterns have already removed
  // their own nodes.
  std::size_t count = (scratch_.size() - m) / 2;
  auto** keys = static_cast<const Expr**>(arena_.allocate(sizeof(Expr*) * count, alignof(Expr*)));
  auto** pats = static_cast<const Pattern**>(arena_.allocate(sizeof(Pattern*) * count, alignof(Pattern*)));
  for (std::size_t k = 0; k < count; ++k) {
    keys[k] = static_cast<const Expr*>(scratch_[m + 2 * k]);
    pats[k] = static_cast<const Pattern*>(scratch_[m + 2 * k + 1]);
  }
  // Drops the pairs by hand, as take() does elsewhere; a leftover would end up in the list of an
  // enclosing pattern.
  scratch_.resize(m);
  n->keys = {keys, count}, n->patterns = {pats, count}, n->rest = rest;
  return n;
}

const Pattern* Parser::class_pattern(const Expr* cls, std::uint32_t s) {
  const std::uint32_t as = start();
  advance();
  std::size_t m = mark();
  std::size_t positional = 0;
  bool seen_keyword = false;
  while (!at(TokenKind::RightParen)) {
    // Two tokens are needed to tell the keyword x= from the capture x.
    if (at(TokenKind::Name) && peek_kind(1) == TokenKind::Equal) {
      const std::uint32_t ks = start();
      const Identifier* attr = identifier(cur());
      advance();
      advance();
      const Pattern* p = pattern();
      auto* k = mk<PatternKeyword>(ks, prev_end());
      k->attr = attr, k->pattern = p;
      push(k);
      seen_keyword = true;
    } else {
      if (seen_keyword) {
        fail("positional patterns follow keyword patterns");
      }
      push(pattern());
      ++positional;
    }
    if (!accept(TokenKind::Comma)) {
      break;
    }
  }
  expect(TokenKind::RightParen, "')'");
  auto* args = mk<PatternArguments>(as, prev_end());
  // take() removes everything above its mark, so the keywords at the top go first. For C(a, b,
  // x=1) positional is 2: the keyword lies from m + 2 upward, and the second call then finds a and
  // b. The check for positional patterns after keywords guarantees this layout.
  auto keywords = take<PatternKeyword>(m + positional);
  args->patterns = take<Pattern>(m);
  args->keywords = keywords;
  auto* n = mk<MatchClass>(s, prev_end());
  n->cls = cls, n->arguments = args;
  return n;
}

}  // namespace zorbek::python::detail
