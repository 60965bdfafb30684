/*
 * Splits the text of a Python module into tokens in a single forward pass. After checks on the
 * whole text, a main loop looks at the next byte and hands over to a scanner that emits tokens and
 * moves the position past them. Indentation, brackets and f-strings each have a stack, which the
 * scanners read to tell a logical newline from a plain line break, or an operator from the start
 * of a format specifier. The first error is stored in the result and ends the scan through an
 * exception that run catches; tokens emitted before it stay in the result.
 */
#include "python/tokenizer.hpp"

#include <unicode/uchar.h>

#include <fmt/format.h>
#include <array>
#include <cstring>

#include "util/fatal.hpp"
#include "util/utf8.hpp"

namespace zorbek::python {
namespace {

// Keeps every offset, including the one just past the last byte, within the 32 bits that Range
// stores.
constexpr std::uint32_t k_max_text = 0xFFFFFFFEu;

bool is_ascii_ident_start(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Takes any non-ASCII byte, so a multi-byte character is not split. Whether the character may
// stand in a name is decided later by verify_identifier.
bool is_potential_ident(unsigned char c) { return is_ascii_ident_start(c) || is_ascii_digit(c) || c >= 0x80; }

struct KeywordEntry {
  std::string_view text;
  TokenKind kind;
};
// Searched from front to back, so the order of the entries does not affect the result.
constexpr std::array<KeywordEntry, 35> k_keywords{{
    {"False", TokenKind::False},
    {"None", TokenKind::None},
    {"True", TokenKind::True},
    {"and", TokenKind::And},
    {"as", TokenKind::As},
    {"assert", TokenKind::Assert},
    {"async", TokenKind::Async},
    {"await", TokenKind::Await},
    {"break", TokenKind::Break},
    {"class", TokenKind::Class},
    {"continue", TokenKind::Continue},
    {"def", TokenKind::Def},
    {"del", TokenKind::Del},
    {"elif", TokenKind::Elif},
    {"else", TokenKind::Else},
    {"except", TokenKind::Except},
    {"finally", TokenKind::Finally},
    {"for", TokenKind::For},
    {"from", TokenKind::From},
    {"global", TokenKind::Global},
    {"if", TokenKind::If},
    {"import", TokenKind::Import},
    {"in", TokenKind::In},
    {"is", TokenKind::Is},
    {"lambda", TokenKind::Lambda},
    {"nonlocal", TokenKind::Nonlocal},
    {"not", TokenKind::Not},
    {"or", TokenKind::Or},
    {"pass", TokenKind::Pass},
    {"raise", TokenKind::Raise},
    {"return", TokenKind::Return},
    {"try", TokenKind::Try},
    {"while", TokenKind::While},
    {"with", TokenKind::With},
    {"yield", TokenKind::Yield},
}};

TokenKind keyword_or_name(std::string_view word) {
  // The shortest keywords have two letters ("as", "if") and the longest eight ("continue",
  // "nonlocal"). This also guarantees that word[0] exists.
  if (word.size() < 2 || word.size() > 8) {
    return TokenKind::Name;
  }
  // Keywords start with a lowercase letter or F, N, T; compare only the
  // entries that share the first letter and the length.
  const char first = word[0];
  if (!((first >= 'a' && first <= 'y') || first == 'F' || first == 'N' || first == 'T')) {
    return TokenKind::Name;
  }
  for (const auto& k : k_keywords) {
    // The sizes must be equal before memcmp runs, because it reads word.size() bytes from both
    // sides.
    if (k.text[0] == first && k.text.size() == word.size() &&
        std::memcmp(k.text.data(), word.data(), word.size()) == 0) {
      return k.kind;
    }
  }
  return TokenKind::Name;
}

// Literal is the text between the quotes, Expr the code inside a replacement field, and Spec the
// format text after a field's colon. Literal and Spec are read by scan_fstring_literal, Expr by
// the ordinary scanners.
enum class FState : std::uint8_t { Literal, Expr, Spec };

// One open replacement field. Fields nest through format specs: in f"{x:{w}}" the outer field
// returns to Literal and the inner one to Spec.
struct Field {
  std::size_t bracket_base;  // bracket depth outside the field's '{'
  FState return_state;
};

// State of one f-string or t-string that is still open. A string inside a replacement field gets
// its own entry on top of the outer one, so the back of the stack is the innermost.
struct FString {
  char quote;
  bool triple;
  bool raw;
  bool templ;
  FState state = FState::Literal;
  // Offset of the prefix, not of the quote; unterminated literals are reported here.
  std::uint32_t start;
  std::vector<Field> fields;
};

// An open bracket and where it stands, kept so that a mismatch or a missing closer can be
// reported.
struct Bracket {
  char open;
  std::uint32_t offset;
};

// Carries no data, since fail has already put the message and offset into the result.
struct Failure {};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view text) : s_(text) {}

  TokenizeResult run() {
    // Rough guesses to save reallocations; the vectors still grow if a text has more tokens.
    out_.tokens.reserve(s_.size() / 5 + 16);
    out_.significant.reserve(s_.size() / 6 + 16);
    try {
      check_text();
      loop();
    } catch (const Failure&) {
    }
    // The result is moved out of the member, so run is good for one call per object.
    return std::move(out_);
  }

 private:
  std::string_view s_;
  std::size_t p_ = 0;
  TokenizeResult out_;
  // Pairs of columns, counted with tabs to multiples of 8 and with tabs as one column. The (0, 0)
  // entry for the outermost level is not popped.
  std::vector<std::pair<int, int>> indents_{{0, 0}};
  std::vector<Bracket> brackets_;
  std::vector<FString> fstrings_;
  bool at_line_start_ = true;
  // True once the current logical line holds a token other than trivia, Indent or Dedent. It
  // decides whether a line break ends a logical line.
  bool line_has_content_ = false;

  [[noreturn]] void fail(std::string message, std::size_t at) {
    out_.error = SyntaxError{std::move(message), static_cast<std::uint32_t>(at)};
    throw Failure{};
  }

  // Returns the byte as 0 to 255, or -1 past the end, so callers can look ahead without a bounds
  // check and a byte above 0x7F stays positive.
  int peek(std::size_t ahead = 0) const {
    return p_ + ahead < s_.size() ? static_cast<unsigned char>(s_[p_ + ahead]) : -1;
  }

  void emit(TokenKind kind, std::size_t start, std::size_t end) {
    Token t{kind, {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)}};
    out_.tokens.push_back(t);
    // tokens receives everything, significant only what the parser reads. Leaving trivia out here
    // also keeps a comment-only line from counting as content.
    if (!is_trivia(kind)) {
      out_.significant.push_back(t);
      if (kind != TokenKind::Indent && kind != TokenKind::Dedent) {
        line_has_content_ = true;
      }
    }
  }

  // Records a construct without stopping the scan, unlike fail.
  void report(UnsupportedSyntaxKind kind, std::size_t start, std::size_t end) {
    out_.unsupported.push_back({kind, {static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end)}});
  }

  void check_text() {
    // Comes first because the later checks report offsets that are cast to 32 bits.
    if (s_.size() > k_max_text) {
      fail("source too large", 0);
    }
    // A zero byte is valid UTF-8, so it needs a check of its own.
    if (auto nul = s_.find('\0'); nul != std::string_view::npos) {
      fail("source code cannot contain null bytes", nul);
    }
    if (auto bad = util::find_utf8_fault(s_)) {
      fail("invalid utf-8 in source", bad->index);
    }
    // Moves the position instead of cutting the text, so offsets still count the three bytes of
    // the mark.
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") {
      p_ = 3;
    }
  }

  bool in_fstring_literal() const { return !fstrings_.empty() && fstrings_.back().state != FState::Expr; }

  // True when the innermost replacement field's own brace is the open bracket.
  bool at_field_level() const {
    if (fstrings_.empty() || fstrings_.back().state != FState::Expr) {
      return false;
    }
    const auto& f = fstrings_.back();
    // The field's brace is pushed just after bracket_base is taken, hence the + 1. In f"{d[1:2]}"
    // the colon sits one bracket deeper, so it stays a slice colon and starts no format spec.
    return !f.fields.empty() && brackets_.size() == f.fields.back().bracket_base + 1;
  }

  void loop() {
    for (;;) {
      // Must come before blanks, line breaks and '#' are looked at, since inside literal text
      // those are part of the string.
      if (in_fstring_literal()) {
        scan_fstring_literal();
        continue;
      }
      if (at_line_start_) {
        // Cleared before the call so that a continuation line or the rest of this line is not
        // measured again.
        at_line_start_ = false;
        if (indentation()) {
          continue;
        }
      }
      skip_blanks();
      int c = peek();
      if (c < 0) {
        finish();
        return;
      }
      if (c == '\n' || c == '\r') {
        newline();
        continue;
      }
      if (c == '#') {
        comment();
        continue;
      }
      if (c == '\\') {
        continuation();
        continue;
      }
      scan_token(c);
    }
  }

  void skip_blanks() {
    while (p_ < s_.size() && (s_[p_] == ' ' || s_[p_] == '\t' || s_[p_] == '\f')) {
      ++p_;
    }
  }

  // Stops before the line break, which becomes a token of its own.
  void comment() {
    std::size_t start = p_;
    while (p_ < s_.size() && s_[p_] != '\n' && s_[p_] != '\r') {
      ++p_;
    }
    if (!fstrings_.empty()) {
      report(UnsupportedSyntaxKind::FStringComment, start, p_);
    }
    emit(TokenKind::Comment, start, p_);
  }

  // Expects the position to be on a line break. "\r\n" counts as one break, so it yields one token
  // instead of two.
  std::size_t newline_length() const {
    if (s_[p_] == '\r' && p_ + 1 < s_.size() && s_[p_ + 1] == '\n') {
      return 2;
    }
    return 1;
  }

  void newline() {
    std::size_t len = newline_length();
    // Has to be worked out before emit, because emitting a Newline sets line_has_content_ again;
    // the reset below undoes that.
    bool logical = brackets_.empty() && line_has_content_;
    emit(logical ? TokenKind::Newline : TokenKind::NonLogicalNewline, p_, p_ + len);
    p_ += len;
    if (logical) {
      line_has_content_ = false;
    }
    // Inside brackets the next line's indentation has no meaning, so it is left to skip_blanks.
    at_line_start_ = brackets_.empty();
  }

  // Joins two lines without emitting a token. at_line_start_ stays false, so the next line's
  // leading blanks produce no Indent or Dedent.
  void continuation() {
    std::size_t at = p_;
    ++p_;
    if (p_ >= s_.size()) {
      fail("unexpected EOF while parsing", at);
    }
    if (s_[p_] != '\n' && s_[p_] != '\r') {
      fail("unexpected character after line continuation character", at);
    }
    p_ += newline_length();
    // With a bracket still open, finish gives the more precise error about the bracket or
    // f-string.
    if (p_ >= s_.size() && brackets_.empty()) {
      fail("unexpected EOF while parsing", at);
    }
  }

  // Handles the indentation of a new line outside brackets. Returns true when
  // the line was blank or a comment (nothing more to do for it here).
  bool indentation() {
    std::size_t line_start = p_;
    int col = 0;
    int altcol = 0;
    for (; p_ < s_.size(); ++p_) {
      char c = s_[p_];
      if (c == ' ') {
        ++col, ++altcol;
      } else if (c == '\t') {
        // Moves to the next multiple of 8: two spaces and a tab give col 8 and altcol 3.
        col = (col / 8 + 1) * 8;
        ++altcol;
      } else if (c == '\f') {
        col = altcol = 0;
      } else {
        break;
      }
    }
    int c = peek();
    // Blank and comment lines leave the indentation stack alone, so they neither open nor close a
    // block.
    if (c < 0 || c == '#' || c == '\n' || c == '\r' || c == '\\') {
      if (c == '\\') {
        // A continuation right at the indentation: the logical line goes on.
        return false;
      }
      return false;
    }
    auto [top, alttop] = indents_.back();
    if (col == top) {
      // Equal by one measure only means the depth depends on the tab width. After a line with
      // eight spaces (8, 8), a line with one tab gives (8, 1) and fails.
      if (altcol != alttop) {
        fail("inconsistent use of tabs and spaces in indentation", p_);
      }
    } else if (col > top) {
      if (altcol <= alttop) {
        fail("inconsistent use of tabs and spaces in indentation", p_);
      }
      indents_.emplace_back(col, altcol);
      emit(TokenKind::Indent, line_start, p_);
    } else {
      // Emits one empty Dedent for each level left. With levels 0, 4 and 8, column 4 closes one
      // level; column 6 also closes one but then differs from 4 and fails.
      while (indents_.size() > 1 && col < indents_.back().first) {
        indents_.pop_back();
        emit(TokenKind::Dedent, p_, p_);
      }
      if (col != indents_.back().first) {
        fail("unindent does not match any outer indentation level", p_);
      }
      if (altcol != indents_.back().second) {
        fail("inconsistent use of tabs and spaces in indentation", p_);
      }
    }
    return false;
  }

  void finish() {
    // Checked before the brackets, because an open replacement field also has its '{' on that
    // stack and would be reported as an unclosed bracket instead.
    if (!fstrings_.empty()) {
      fail("unterminated f-string literal", fstrings_.back().start);
    }
    if (!brackets_.empty()) {
      fail(fmt::format("'{}' was never closed", brackets_.back().open), brackets_.back().offset);
    }
    // The text ended without a line break, so the last logical line gets an empty Newline. It goes
    // before the Dedents, as it would with a real line break.
    if (line_has_content_) {
      emit(TokenKind::Newline, p_, p_);
    }
    while (indents_.size() > 1) {
      indents_.pop_back();
      emit(TokenKind::Dedent, p_, p_);
    }
    emit(TokenKind::EndOfFile, p_, p_);
  }

  void scan_token(int c) {
    if (is_ascii_ident_start(static_cast<unsigned char>(c)) || c >= 0x80) {
      name_or_string();
      return;
    }
    // A dot followed by a digit starts a number, as in .5; other dots go to op.
    if (is_ascii_digit(static_cast<unsigned char>(c)) || (c == '.' && peek(1) >= '0' && peek(1) <= '9')) {
      number();
      return;
    }
    if (c == '"' || c == '\'') {
      string(p_, p_, false, false, false, false);
      return;
    }
    op(c);
  }

  void name_or_string() {
    std::size_t start = p_;
    bool ascii = true;
    while (p_ < s_.size() && is_potential_ident(static_cast<unsigned char>(s_[p_]))) {
      ascii = ascii && static_cast<unsigned char>(s_[p_]) < 0x80;
      ++p_;
    }
    std::string_view word = s_.substr(start, p_ - start);
    int next = peek();
    // A short word directly before a quote may be a string prefix. If the letters do not fit, it
    // is emitted as a name and the quote starts a separate string.
    if ((next == '"' || next == '\'') && word.size() <= 2 && ascii) {
      bool r = false, b = false, f = false, t = false, u = false;
      bool ok = true;
      for (char ch : word) {
        // Setting this bit folds ASCII letters to lower case, so RB and rb are treated alike. A
        // repeated letter clears ok.
        switch (ch | 0x20) {
          case 'r': ok = ok && !r, r = true; break;
          case 'b': ok = ok && !b, b = true; break;
          case 'f': ok = ok && !f, f = true; break;
          case 't': ok = ok && !t, t = true; break;
          case 'u': ok = ok && !u, u = true; break;
          default: ok = false;
        }
      }
      int kinds = int(b) + int(f) + int(t) + int(u);
      // At most one of b, f, t and u may appear, and r may join any of them but u: rb and fr pass,
      // bf and ur do not.
      if (ok && kinds <= 1 && !(u && r)) {
        string(start, p_, r, b, f, t);
        return;
      }
    }
    if (!ascii) {
      verify_identifier(start, p_);
    }
    emit(keyword_or_name(word), start, p_);
  }

  // Checks a non-ASCII name one character at a time, so the error points at the offending
  // character and not at the start of the word.
  void verify_identifier(std::size_t start, std::size_t end) {
    std::size_t i = start;
    bool first = true;
    while (i < end) {
      // The whole text was validated up front.
      const std::optional<util::Utf8Scalar> scalar = util::decode_utf8_scalar(s_.substr(i));
      ZORBEK_ASSERT(scalar.has_value());
      const char32_t c = scalar->value;
      const std::size_t len = scalar->length;
      bool ok = first ? (c == '_' || is_identifier_start(c)) : is_identifier_continue(c);
      if (!ok) {
        fail(fmt::format("invalid character '{}' (U+{:04X})", s_.substr(i, len), static_cast<std::uint32_t>(c)), i);
      }
      first = false;
      i += len;
    }
  }

  // Scans digits of `radix`, with single underscores between digits.
  // Returns the number of digits read.
  int digits(int radix, const char* kind, bool allow_leading_underscore) {
    int count = 0;
    for (;;) {
      int c = peek();
      if (c == '_') {
        if (count == 0 && !allow_leading_underscore) {
          break;
        }
        // A digit must follow each underscore, so 1__0 and 1_ both fail at the underscore.
        // Underscores are not counted in the result.
        int d = peek(1);
        if (!is_digit_of(d, radix)) {
          fail(fmt::format("invalid {} literal", kind), p_);
        }
        ++p_;
        continue;
      }
      if (!is_digit_of(c, radix)) {
        break;
      }
      ++p_;
      ++count;
    }
    return count;
  }

  static bool is_digit_of(int c, int radix) {
    if (c < 0) {
      return false;
    }
    // Hexadecimal needs its own test because the letters do not follow '9' in ASCII; the formula
    // below serves radix 10 and less.
    if (radix == 16) {
      return is_ascii_digit(static_cast<unsigned char>(c)) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
    }
    return c >= '0' && c < '0' + radix;
  }

  // A number glued to a following name is an error, except before the
  // keywords that older code writes without a space (`1if x else y`).
  void verify_end_of_number(const char* kind) {
    int c = peek();
    if (c < 0 || !is_potential_ident(static_cast<unsigned char>(c))) {
      return;
    }
    // In 0x1for the digits take 0x1f, and the remaining "or" is on this list, so the text becomes
    // a number and a keyword.
    static constexpr std::array<std::string_view, 8> k_glued{"and", "else", "for", "if", "in", "is", "not", "or"};
    std::string_view rest = s_.substr(p_);
    for (auto k : k_glued) {
      if (rest.substr(0, k.size()) == k) {
        return;
      }
    }
    fail(fmt::format("invalid {} literal", kind), p_);
  }

  void number() {
    std::size_t start = p_;
    int c = peek();
    if (c == '0' && (peek(1) | 0x20) == 'x') {
      p_ += 2;
      // The flag allows an underscore right after the prefix, as in 0x_ff. A count of zero means
      // the prefix stands alone.
      if (digits(16, "hexadecimal", true) == 0) {
        fail("invalid hexadecimal literal", p_);
      }
      verify_end_of_number("hexadecimal");
    } else if (c == '0' && ((peek(1) | 0x20) == 'o' || (peek(1) | 0x20) == 'b')) {
      bool octal = (peek(1) | 0x20) == 'o';
      const char* kind = octal ? "octal" : "binary";
      p_ += 2;
      if (digits(octal ? 8 : 2, kind, true) == 0) {
        fail(fmt::format("invalid {} literal", kind), p_);
      }
      // digits stops at the first digit outside the radix, so 0b12 arrives here with '2' next.
      // Testing this before verify_end_of_number gives the message that names the digit.
      if (peek() >= 0 && is_ascii_digit(static_cast<unsigned char>(peek()))) {
        fail(fmt::format("invalid digit '{}' in {} literal", char(peek()), kind), p_);
      }
      verify_end_of_number(kind);
    } else {
      decimal_number(start);
    }
    emit(TokenKind::Number, start, p_);
  }

  void decimal_number(std::size_t start) {
    bool is_float = false;
    // Set for a literal that starts with 0 but has a nonzero digit, such as 012. That is an error
    // for an integer, while 00, 012.5 and 012j are accepted.
    bool nonzero_leading = false;
    if (peek() != '.') {
      bool leading_zero = peek() == '0';
      digits(10, "decimal", false);
      if (leading_zero) {
        for (std::size_t i = start; i < p_; ++i) {
          if (s_[i] != '0' && s_[i] != '_') {
            nonzero_leading = true;
          }
        }
      }
    }
    if (peek() == '.') {
      is_float = true;
      ++p_;
      // digits would simply stop at a leading underscore, so 1._5 is rejected here.
      if (peek() == '_') {
        fail("invalid decimal literal", p_);
      }
      digits(10, "decimal", false);
    }
    if ((peek() | 0x20) == 'e') {
      std::size_t e = p_;
      ++p_;
      if (peek() == '+' || peek() == '-') {
        ++p_;
      }
      if (!is_ascii_digit(static_cast<unsigned char>(std::max(peek(), 0)))) {
        // The 'e' is no exponent after all, so the position goes back to it. In 1else the rest
        // then reads "else" and passes; in 1e+ the check fails.
        p_ = e;
        if (nonzero_leading && !is_float) {
          fail("leading zeros in decimal integer literals are not permitted", start);
        }
        verify_end_of_number("decimal");
        return;
      }
      digits(10, "decimal", false);
      is_float = true;
    }
    // The imaginary suffix lifts the rule on leading zeros just as a fraction or an exponent does.
    if ((peek() | 0x20) == 'j') {
      ++p_;
      is_float = true;
    }
    if (nonzero_leading && !is_float) {
      fail("leading zeros in decimal integer literals are not permitted", start);
    }
    verify_end_of_number(is_float ? "decimal" : "decimal");
  }

  // A plain string or bytes literal, or the start of an f-string/t-string.
  void string(std::size_t start, std::size_t quote_at, bool raw, bool bytes, bool f, bool t) {
    (void)bytes;
    p_ = quote_at;
    char q = s_[p_];
    // An empty string '' also has a second quote, but its third byte differs, so it is taken as a
    // one-quote string that closes at once.
    bool triple = peek(1) == q && peek(2) == q;
    p_ += triple ? 3 : 1;
    if (!fstrings_.empty()) {
      const auto& outer = fstrings_.back();
      if (outer.quote == q && (outer.triple || !triple)) {
        report(UnsupportedSyntaxKind::FStringNestedQuote, start, p_);
      }
    }
    if (f || t) {
      emit(t ? TokenKind::TStringStart : TokenKind::FStringStart, start, p_);
      // Only the opening is consumed here. The new entry makes the main loop call
      // scan_fstring_literal for the body.
      fstrings_.push_back(FString{q, triple, raw, t, FState::Literal, static_cast<std::uint32_t>(start), {}});
      return;
    }
    for (;;) {
      if (p_ >= s_.size()) {
        fail(triple ? "unterminated triple-quoted string literal" : "unterminated string literal", start);
      }
      char c = s_[p_];
      if (c == q && (!triple || (peek(1) == q && peek(2) == q))) {
        p_ += triple ? 3 : 1;
        break;
      }
      // The character after a backslash is skipped, so it cannot close the string, in raw strings
      // too. "\r\n" is skipped as a pair; otherwise the '\n' left over would end a single-quoted
      // string as unterminated.
      if (c == '\\') {
        p_ += 1;
        if (p_ < s_.size()) {
          p_ += (s_[p_] == '\r' && peek(1) == '\n') ? 2u : 1u;
        }
        continue;
      }
      if (!triple && (c == '\n' || c == '\r')) {
        fail("unterminated string literal", start);
      }
      ++p_;
    }
    emit(TokenKind::String, start, p_);
  }

  // Needs the position to be inside the text. In a triple-quoted string, one or two quotes are
  // still text.
  bool at_closing_quote(const FString& f) const {
    if (s_[p_] != f.quote) {
      return false;
    }
    return !f.triple || (peek(1) == f.quote && peek(2) == f.quote);
  }

  // Literal text (or format spec text) of the innermost f-string, up
  // to a replacement field, the end of the format spec or the closing quote.
  void scan_fstring_literal() {
    // The reference stays valid because nothing is pushed onto fstrings_ while this method runs,
    // and the method returns right after the pop.
    FString& f = fstrings_.back();
    const TokenKind middle = f.templ ? TokenKind::TStringMiddle : TokenKind::FStringMiddle;
    std::size_t start = p_;
    // Emits the pending text, and nothing when there is none, so no empty middle tokens arise
    // between adjacent fields.
    auto flush = [&] {
      if (p_ > start) {
        emit(middle, start, p_);
      }
    };
    for (;;) {
      if (p_ >= s_.size()) {
        fail("unterminated f-string literal", f.start);
      }
      char c = s_[p_];
      if (at_closing_quote(f)) {
        if (f.state == FState::Spec) {
          fail("f-string: expecting '}'", p_);
        }
        flush();
        std::size_t len = f.triple ? 3 : 1;
        emit(f.templ ? TokenKind::TStringEnd : TokenKind::FStringEnd, p_, p_ + len);
        p_ += len;
        fstrings_.pop_back();
        return;
      }
      if (!f.triple && (c == '\n' || c == '\r')) {
        fail(f.state == FState::Spec
                 ? "f-string: newlines are not allowed in format specifiers for single quoted f-strings"
                 : "unterminated f-string literal",
             f.start);
      }
      if (c == '\\') {
        int n = peek(1);
        // Skips the whole \N{...} name so that its braces do not open a field. Raw strings have no
        // such escape, so there the brace does.
        if (!f.raw && n == 'N' && peek(2) == '{') {
          auto close = s_.find('}', p_ + 3);
          if (close == std::string_view::npos) {
            fail("unterminated f-string literal", f.start);
          }
          p_ = close + 1;
          continue;
        }
        // A backslash does not escape a brace: only the backslash is passed, and the brace is
        // handled in the next round.
        if (n == '{' || n == '}' || n < 0) {
          ++p_;
          continue;
        }
        p_ += (n == '\r' && peek(2) == '\n') ? 3u : 2u;
        continue;
      }
      if (c == '{') {
        // A doubled brace is text only in the literal part; within a format spec each '{' opens a
        // nested field.
        if (f.state == FState::Literal && peek(1) == '{') {
          p_ += 2;
          continue;
        }
        flush();
        open_field(f);
        return;
      }
      if (c == '}') {
        // The '}' is not consumed, because close_bracket must still pop the field and its bracket.
        if (f.state == FState::Spec) {
          flush();
          f.state = FState::Expr;  // the main loop closes the field
          return;
        }
        if (peek(1) == '}') {
          p_ += 2;
          continue;
        }
        fail("f-string: single '}' is not allowed", p_);
      }
      ++p_;
    }
  }

  void open_field(FString& f) {
    // Saves the bracket depth and the state before either is changed, since close_bracket and
    // at_field_level depend on the old values.
    f.fields.push_back(Field{brackets_.size(), f.state});
    f.state = FState::Expr;
    brackets_.push_back(Bracket{'{', static_cast<std::uint32_t>(p_)});
    emit(TokenKind::LeftBrace, p_, p_ + 1);
    ++p_;
  }

  // Only updates the stacks; op moves the position and emits the token afterwards.
  void close_bracket(char c) {
    static constexpr auto opener = [](char x) { return x == ')' ? '(' : x == ']' ? '[' : '{'; };
    if (brackets_.empty()) {
      fail(fmt::format("unmatched '{}'", c), p_);
    }
    if (brackets_.back().open != opener(c)) {
      fail(fmt::format("closing parenthesis '{}' does not match opening parenthesis '{}'", c, brackets_.back().open),
           p_);
    }
    // Must be asked before the pop, because at_field_level compares the current bracket depth.
    bool closes_field = c == '}' && at_field_level();
    brackets_.pop_back();
    if (closes_field) {
      FString& f = fstrings_.back();
      // Returns to Literal for an outer field or to Spec for one nested in a format spec, so the
      // main loop reads text again after the '}'.
      f.state = f.fields.back().return_state;
      f.fields.pop_back();
    }
  }

  void op(int c) {
    if (at_field_level()) {
      // Tested before the operator table, so f"{x:=5}" gives a Colon and the spec text "=5". In
      // f"{(x:=5)}" the parenthesis is deeper than the field level, and := stays one token.
      if (c == ':') {
        emit(TokenKind::Colon, p_, p_ + 1);
        ++p_;
        fstrings_.back().state = FState::Spec;
        return;
      }
      // Here '!' introduces a conversion such as !r, while != is left to be read as a comparison.
      if (c == '!' && peek(1) != '=') {
        emit(TokenKind::Exclamation, p_, p_ + 1);
        ++p_;
        return;
      }
    }
    // EndOfFile stands for "nothing matched" here and for kind below, as no operator has that
    // kind.
    TokenKind single = TokenKind::EndOfFile;
    switch (c) {
      case ',': single = TokenKind::Comma; break;
      case ';': single = TokenKind::Semicolon; break;
      case '~': single = TokenKind::Tilde; break;
      case '.':
        if (peek(1) != '.') {
          single = TokenKind::Dot;
        }
        break;
      case ':':
        if (peek(1) != '=') {
          single = TokenKind::Colon;
        }
        break;
      default: break;
    }
    if (single != TokenKind::EndOfFile) {
      emit(single, p_, p_ + 1);
      ++p_;
      return;
    }
    const int c1 = peek(1);
    const int c2 = peek(2);
    std::size_t len = 1;
    TokenKind kind = TokenKind::EndOfFile;
    // Longest match: three-character forms, then two, then one.
    auto pick = [&](TokenKind one, int second, TokenKind two, int third = -2, TokenKind three = TokenKind::EndOfFile) {
      if (third != -2 && c1 == second && c2 == third) {
        kind = three, len = 3;
      } else if (c1 == second) {
        kind = two, len = 2;
      } else {
        kind = one, len = 1;
      }
    };
    switch (c) {
      case '(': kind = TokenKind::LeftParen; break;
      case ')': kind = TokenKind::RightParen; break;
      case '[': kind = TokenKind::LeftBracket; break;
      case ']': kind = TokenKind::RightBracket; break;
      case '{': kind = TokenKind::LeftBrace; break;
      case '}': kind = TokenKind::RightBrace; break;
      case '.':
        if (c1 == '.' && c2 == '.') {
          kind = TokenKind::Ellipsis, len = 3;
        } else {
          kind = TokenKind::Dot;
        }
        break;
      case ':': pick(TokenKind::Colon, '=', TokenKind::ColonEqual); break;
      case '+': pick(TokenKind::Plus, '=', TokenKind::PlusEqual); break;
      case '%': pick(TokenKind::Percent, '=', TokenKind::PercentEqual); break;
      case '&': pick(TokenKind::Ampersand, '=', TokenKind::AmpersandEqual); break;
      case '|': pick(TokenKind::VerticalBar, '=', TokenKind::VerticalBarEqual); break;
      case '^': pick(TokenKind::Circumflex, '=', TokenKind::CircumflexEqual); break;
      case '@': pick(TokenKind::At, '=', TokenKind::AtEqual); break;
      case '=': pick(TokenKind::Equal, '=', TokenKind::EqualEqual); break;
      case '!':
        if (c1 == '=') {
          kind = TokenKind::NotEqual, len = 2;
        }
        break;
      case '-':
        if (c1 == '>') {
          kind = TokenKind::RightArrow, len = 2;
        } else {
          pick(TokenKind::Minus, '=', TokenKind::MinusEqual);
        }
        break;
      case '*':
        // pick knows only one second character, so the branch first settles whether this is the **
        // family or *=. The cases for '/', '<' and '>' work the same way.
        if (c1 == '*') {
          pick(TokenKind::Star, '*', TokenKind::DoubleStar, '=', TokenKind::DoubleStarEqual);
        } else {
          pick(TokenKind::Star, '=', TokenKind::StarEqual);
        }
        break;
      case '/':
        if (c1 == '/') {
          pick(TokenKind::Slash, '/', TokenKind::DoubleSlash, '=', TokenKind::DoubleSlashEqual);
        } else {
          pick(TokenKind::Slash, '=', TokenKind::SlashEqual);
        }
        break;
      case '<':
        if (c1 == '<') {
          pick(TokenKind::Less, '<', TokenKind::LeftShift, '=', TokenKind::LeftShiftEqual);
        } else {
          pick(TokenKind::Less, '=', TokenKind::LessEqual);
        }
        break;
      case '>':
        if (c1 == '>') {
          pick(TokenKind::Greater, '>', TokenKind::RightShift, '=', TokenKind::RightShiftEqual);
        } else {
          pick(TokenKind::Greater, '=', TokenKind::GreaterEqual);
        }
        break;
      default: break;
    }
    if (kind != TokenKind::EndOfFile) {
      std::size_t start = p_;
      if (kind == TokenKind::LeftParen || kind == TokenKind::LeftBracket || kind == TokenKind::LeftBrace) {
        brackets_.push_back(Bracket{static_cast<char>(c), static_cast<std::uint32_t>(p_)});
      } else if (kind == TokenKind::RightParen || kind == TokenKind::RightBracket || kind == TokenKind::RightBrace) {
        // Called before the position moves, so its errors point at the closing bracket itself.
        close_bracket(static_cast<char>(c));
      }
      p_ += len;
      emit(kind, start, p_);
      return;
    }
    // A '!' outside the field level, without '=' after it, is still emitted as a token and does
    // not fail here.
    if (c == '!') {
      emit(TokenKind::Exclamation, p_, p_ + 1);
      ++p_;
      return;
    }
    // Reached by bytes that start no token, such as '$' or '?'.
    fail("invalid syntax", p_);
  }
};

}  // namespace

// ASCII is answered without ICU. This is also what admits '_', which does not have the XID_Start
// property.
bool is_identifier_start(char32_t c) noexcept {
  if (c < 0x80) {
    return is_ascii_ident_start(static_cast<unsigned char>(c));
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_START);
}

bool is_identifier_continue(char32_t c) noexcept {
  if (c < 0x80) {
    return is_ascii_ident_start(static_cast<unsigned char>(c)) || is_ascii_digit(static_cast<unsigned char>(c));
  }
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_XID_CONTINUE);
}

// Builds a new Tokenizer for each call, so no state carries over from one text to the next.
TokenizeResult tokenize(std::string_view text) { return Tokenizer(text).run(); }

}  // namespace zorbek::python
