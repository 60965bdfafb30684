/*
 * Declares a parser that moves one cursor through a token vector and builds tree nodes in an
 * arena. Methods that gather lists share a single stack of node pointers: they note its height
 * with mark, push children as these are finished, and take copies everything above the mark into
 * the arena. Nested lists work because inner methods remove their own entries before the outer
 * ones take theirs. Syntax that depends on the language version is recorded on the side without
 * stopping, whereas a real failure throws.
 */
#pragma once
// The recursive-descent parser behind parse_module, shared by the files
// parse_expr.cpp, parse_stmt.cpp, parse_pattern.cpp and parse_literal.cpp.
// Binary operators go through one precedence-climbing function, so nesting
// costs a handful of frames per level. Failures are thrown and caught at the
// entry point (or by a speculative attempt, for the soft-keyword `match` and
// parenthesized `with` items); nothing is recovered.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "python/arena.hpp"
#include "python/ast.hpp"
#include "python/diagnostics.hpp"
#include "python/token.hpp"

namespace zorbek::python::detail {

// Whether a token of this kind can begin an expression (the statement
// parser's test before an optional expression).
bool starts_expression_token(TokenKind k);

// Caught by attempt, which then lets its caller try another reading.
struct SyntaxFailure {};
// Unrelated to SyntaxFailure by type, so attempt does not catch it and it passes straight through
// a speculative reading.
struct NestingFailure {};

class Parser {
 public:
  // The tokens, the arena and the report list are held by reference and the text as a view, so all
  // of them must outlive the parser.
  Parser(std::string_view text, const std::vector<Token>& tokens, Arena& arena,
         std::vector<UnsupportedSyntax>& unsupported, std::uintptr_t stack_low);

  const Module* parse_file();
  [[nodiscard]] const std::optional<SyntaxError>& error() const { return error_; }
  [[nodiscard]] std::size_t deepest() const { return deepest_; }

 private:
  // ---- tokens ----
  const Token& cur() const { return t_[i_]; }
  TokenKind kind() const { return t_[i_].kind; }
  // Checks bounds, unlike cur(), because looking ahead can run past the last token; the answer
  // there is EndOfFile.
  TokenKind peek_kind(std::size_t n) const { return i_ + n < t_.size() ? t_[i_ + n].kind : TokenKind::EndOfFile; }
  bool at(TokenKind k) const { return t_[i_].kind == k; }
  // For words that are keywords only in some positions, such as `match` and `type`: the token is a
  // plain Name and its source text decides.
  bool at_name(std::string_view word) const { return at(TokenKind::Name) && text(cur()) == word; }
  std::string_view text(const Token& t) const { return src_.substr(t.range.start, t.range.end - t.range.start); }
  // Stays put on EndOfFile. The unchecked t_[i_] reads rely on this, and on the token vector
  // ending with such a token.
  void advance() {
    if (t_[i_].kind != TokenKind::EndOfFile) {
      ++i_;
    }
  }
  bool accept(TokenKind k) {
    if (at(k)) {
      advance();
      return true;
    }
    return false;
  }
  // Callers use the returned token after the cursor has moved past it.
  const Token& expect(TokenKind k, const char* what);
  std::uint32_t start() const { return cur().range.start; }
  // End of the last consumed token, so a node closed with it excludes the whitespace that follows.
  // Gives 0 before anything is consumed.
  std::uint32_t prev_end() const { return i_ > 0 ? t_[i_ - 1].range.end : 0; }
  [[noreturn]] void fail(std::string message);
  [[noreturn]] void fail_at(std::string message, std::uint32_t offset);
  void report(UnsupportedSyntaxKind k, Range r) { unsupported_.push_back({k, r}); }

  // ---- allocation ----
  template <class T>
  T* mk(std::uint32_t s, std::uint32_t e) {
    T* n = arena_.make<T>();
    n->kind = T::k_kind;
    n->range = Range{s, e};
    return n;
  }
  std::size_t mark() const { return scratch_.size(); }
  void push(const Node* n) { scratch_.push_back(n); }
  // Moves the entries from index from upwards into an arena array and cuts the stack back. With a
  // mark of 3 and five entries, it copies entries 3 and 4 and leaves three. The casts are
  // unchecked, so everything above the mark must really be a T. An empty list allocates nothing.
  template <class T>
  Nodes<const T> take(std::size_t from) {
    std::size_t n = scratch_.size() - from;
    if (n == 0) {
      return {};
    }
    auto** out = static_cast<const T**>(arena_.allocate(sizeof(T*) * n, alignof(T*)));
    for (std::size_t k = 0; k < n; ++k) {
      out[k] = static_cast<const T*>(scratch_[from + k]);
    }
    scratch_.resize(from);
    return {out, n};
  }
  const Identifier* identifier(const Token& t);
  std::string_view normalize_identifier(std::string_view raw);

  // Nesting guard: one per recursion entry point.
  struct Depth {
    explicit Depth(Parser& p);
    // Also runs while a failure unwinds, so depth_ is right again when attempt goes on with
    // another reading.
    ~Depth() { --p_.depth_; }
    Parser& p_;
  };

  template <class F>
  bool attempt(F&& f);

  // ---- statements (parse_stmt.cpp) ----
  void statements_until(TokenKind end);
  void statement();
  void simple_statements();
  const Stmt* simple_statement();
  const Stmt* expression_statement();
  Nodes<const Stmt> block(std::uint32_t& end);
  const Stmt* compound_if();
  const Stmt* compound_while();
  const Stmt* compound_for(std::uint32_t s, bool is_async);
  const Stmt* compound_with(std::uint32_t s, bool is_async);
  const WithItem* with_item(bool in_parens);
  const Stmt* compound_try();
  const Stmt* function_def(std::uint32_t s, Nodes<const Decorator> decorators, bool is_async);
  const Stmt* class_def(std::uint32_t s, Nodes<const Decorator> decorators);
  const Stmt* decorated();
  const Stmt* import_stmt();
  const Stmt* import_from();
  const Identifier* dotted_name();
  const Stmt* global_or_nonlocal(bool global);
  const Stmt* del_stmt();
  bool looks_like_type_alias() const;
  const Stmt* type_alias();
  const TypeParamList* type_params();
  const Parameters* parameters(TokenKind close, bool lambda);
  const Parameter* parameter(bool lambda, bool star);

  // ---- match statements (parse_pattern.cpp) ----
  bool match_statement_start(const Stmt*& out);
  const Stmt* match_body(std::uint32_t s, const Expr* subject);
  const Pattern* patterns();
  const Pattern* pattern();
  const Pattern* or_pattern();
  const Pattern* closed_pattern();
  const Pattern* star_pattern();
  const Pattern* sequence_pattern(TokenKind close, std::uint32_t s);
  const Pattern* mapping_pattern();
  const Pattern* class_pattern(const Expr* cls, std::uint32_t s);
  const Expr* literal_expr_for_pattern();
  const Expr* signed_number();
  const Expr* name_or_attr();
  const Identifier* capture_target();

  // ---- expressions (parse_expr.cpp) ----
  const Expr* expression();        // includes lambda and conditional expressions
  const Expr* named_expression();  // expression or NAME := expression
  const Expr* star_expression();   // '*' bitwise_or | expression
  const Expr* star_named_expression();
  const Expr* star_expressions();  // tuple without parentheses when a comma follows
  const Expr* yield_or_star_expressions();
  const Expr* yield_expression();
  const Expr* binary(int min_prec);
  const Expr* unary_or_primary(int min_prec);
  const Expr* primary();
  const Expr* atom();
  const Expr* paren_atom();
  const Expr* bracket_atom();
  const Expr* brace_atom();
  const Expr* lambda();
  const Arguments* call_arguments(std::uint32_t func_start, const Expr*& genexp_out);
  const Expr* subscript_slices();
  const Expr* slice_item();
  Nodes<const Comprehension> comprehension_clauses();
  const Expr* target_list(TokenKind stop);
  // Turns an expression into an assignment (or del) target, or fails with the
  // message CPython gives for the invalid target.
  void set_context(const Expr* e, ExprContext ctx, bool allow_star);
  static std::string_view describe(const Expr* e);

  // ---- literals (parse_literal.cpp) ----
  const Expr* strings();
  const Node* plain_string_part(const Token& t, bool& is_bytes);
  const Node* fstring_part();
  void fstring_elements(Nodes<const FStringElement>& out, bool templ, bool raw, bool in_spec);
  const Node* interpolation(bool templ, bool raw);
  std::string_view decode_string(std::string_view body, bool raw, bool bytes, std::uint32_t at, bool fstring_middle);
  const Expr* number(const Token& t);

  std::string_view src_;
  const std::vector<Token>& t_;
  std::size_t i_ = 0;
  Arena& arena_;
  std::vector<UnsupportedSyntax>& unsupported_;
  // Used strictly as a stack: a method may remove only what was pushed after its own mark.
  std::vector<const Node*> scratch_;
  std::string buffer_;
  std::optional<SyntaxError> error_;
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
  std::uintptr_t stack_low_;
};

// Runs f and, on a syntax failure, puts the parser back as it was, so the caller can read the same
// tokens another way. Nodes that f made stay in the arena, merely unreferenced.
template <class F>
bool Parser::attempt(F&& f) {
  const std::size_t save_i = i_;
  const std::size_t save_scratch = scratch_.size();
  const std::size_t save_unsupported = unsupported_.size();
  try {
    f();
    return true;
  } catch (const SyntaxFailure&) {
    i_ = save_i;
    scratch_.resize(save_scratch);
    // Drops reports from the abandoned reading; otherwise the second reading could record the same
    // syntax twice.
    unsupported_.resize(save_unsupported);
    // Without this, a file that parses on the second reading would still appear to have an error.
    error_.reset();
    return false;
  }
}

}  // namespace zorbek::python::detail
