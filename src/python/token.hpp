#pragma once
// Tokens of a Python module: kind and half-open byte range into the UTF-8
// text. The token list of a parse covers the text in source order without
// overlaps; whitespace, line continuations and a leading byte-order mark
// belong to no token (the mark is still counted in every offset).
//
// Every operator and keyword is one token whose text is exactly its spelling
// (`not in` and `is not` are two tokens each). Soft keywords (`match`, `case`,
// `type`, `_`) are Name tokens. Comments and the newlines that end no logical
// line are tokens of their own, and so are the literal runs of f-strings and
// t-strings (FStringMiddle, TStringMiddle; a doubled brace stays inside the
// run). Indent covers the indentation of the line that opens a block; Dedent
// and the final EndOfFile are empty.

#include <cstdint>
#include <string_view>

namespace zorbek::python {

// Half-open byte range [start, end) into the module text.
struct Range {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};

enum class TokenKind : std::uint8_t {
  // Structure and trivia.
  EndOfFile,
  Newline,            // ends a logical line; empty when the text ends without one
  NonLogicalNewline,  // a line break inside brackets, or of a blank or comment line
  Comment,
  Indent,
  Dedent,
  // Atoms.
  Name,
  Number,
  String,  // a complete string or bytes literal with its prefix and quotes
  FStringStart,
  FStringMiddle,
  FStringEnd,
  TStringStart,
  TStringMiddle,
  TStringEnd,
  // Keywords.
  False,
  None,
  True,
  And,
  As,
  Assert,
  Async,
  Await,
  Break,
  Class,
  Continue,
  Def,
  Del,
  Elif,
  Else,
  Except,
  Finally,
  For,
  From,
  Global,
  If,
  Import,
  In,
  Is,
  Lambda,
  Nonlocal,
  Not,
  Or,
  Pass,
  Raise,
  Return,
  Try,
  While,
  With,
  Yield,
  // Operators and delimiters.
  LeftParen,
  RightParen,
  LeftBracket,
  RightBracket,
  LeftBrace,
  RightBrace,
  Colon,
  Comma,
  Semicolon,
  Plus,
  Minus,
  Star,
  Slash,
  VerticalBar,
  Ampersand,
  Less,
  Greater,
  Equal,
  Dot,
  Percent,
  EqualEqual,
  NotEqual,
  LessEqual,
  GreaterEqual,
  Tilde,
  Circumflex,
  LeftShift,
  RightShift,
  DoubleStar,
  PlusEqual,
  MinusEqual,
  StarEqual,
  SlashEqual,
  PercentEqual,
  AmpersandEqual,
  VerticalBarEqual,
  CircumflexEqual,
  LeftShiftEqual,
  RightShiftEqual,
  DoubleStarEqual,
  DoubleSlash,
  DoubleSlashEqual,
  At,
  AtEqual,
  RightArrow,
  Ellipsis,
  ColonEqual,
  Exclamation,
};

inline constexpr int k_token_kind_count = static_cast<int>(TokenKind::Exclamation) + 1;

struct Token {
  TokenKind kind = TokenKind::EndOfFile;
  Range range;
  friend bool operator==(const Token&, const Token&) = default;
};

// The exact spelling of a keyword or operator kind; empty for the other kinds.
[[nodiscard]] std::string_view token_spelling(TokenKind kind) noexcept;
// A stable name of the kind ("Name", "PlusEqual", ...), for tests and dumps.
[[nodiscard]] std::string_view token_kind_name(TokenKind kind) noexcept;
// True for the hard keywords (False ... yield).
[[nodiscard]] bool is_keyword(TokenKind kind) noexcept;
// True for the kinds the parser skips: Comment and NonLogicalNewline.
[[nodiscard]] inline bool is_trivia(TokenKind kind) noexcept {
  return kind == TokenKind::Comment || kind == TokenKind::NonLogicalNewline;
}

}  // namespace zorbek::python
