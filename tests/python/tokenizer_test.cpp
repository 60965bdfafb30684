// Token kinds and byte ranges, as the analyzer reads them.

#include <gtest/gtest.h>

#include <string>

#include "python/parse.hpp"
#include "python/tokenizer.hpp"

namespace zorbek::python {
namespace {

// "Kind:text" for every token, joined by spaces.
std::string show(std::string_view src) {
  TokenizeResult r = tokenize(src);
  // Reports an error but still returns the text of the tokens, so the caller's comparison shows
  // how far the tokenizer got. An ASSERT is not possible in a function that returns a value. The
  // message is read only when there is an error to dereference.
  EXPECT_FALSE(r.error.has_value()) << (r.error ? r.error->message : "");
  std::string out;
  for (const Token& t : r.tokens) {
    if (!out.empty()) {
      out += ' ';
    }
    out += token_kind_name(t.kind);
    // The text is cut from the source by the token's range, so one comparison of strings checks
    // kinds and ranges together.
    std::string_view text = src.substr(t.range.start, t.range.end - t.range.start);
    // Layout tokens show only their kind, since their text is just line ends or spaces. Tokens
    // with an empty range, such as Dedent and EndOfFile in the rows below, have no text to show.
    if (!text.empty() && t.kind != TokenKind::Newline && t.kind != TokenKind::NonLogicalNewline &&
        t.kind != TokenKind::Indent) {
      out += ':';
      out += text;
    }
  }
  return out;
}

// The expected tokens are one string in the form that show() builds.
struct Case {
  std::string_view name;
  std::string_view source;
  std::string_view tokens;
};

// The first colon after a kind is the separator, so a colon token reads "Colon::". Texts may
// contain spaces, as in "Comment:# c", so the strings are compared whole and not split. Two rows
// turn on context: inside a replacement field "x:=5" gives Colon and a middle "=5" instead of
// ColonEqual, and "1if" gives a number followed by a keyword. Doubled braces stay doubled in the
// middle tokens.
constexpr Case k_cases[] = {
    {"operators and keywords", "a not in b is not c\n",
     "Name:a Not:not In:in Name:b Is:is Not:not Name:c Newline EndOfFile"},
    {"longest operator", "x **= y // z >>= 1 -> ... := !=\n",
     "Name:x DoubleStarEqual:**= Name:y DoubleSlash:// Name:z RightShiftEqual:>>= Number:1 "
     "RightArrow:-> Ellipsis:... ColonEqual::= NotEqual:!= Newline EndOfFile"},
    {"soft keywords are names", "match case type _\n", "Name:match Name:case Name:type Name:_ Newline EndOfFile"},
    {"comment and blank line", "x = 1  # c\n\n# d\n",
     "Name:x Equal:= Number:1 Comment:# c Newline NonLogicalNewline Comment:# d NonLogicalNewline "
     "EndOfFile"},
    {"newline inside brackets", "f(a,\n  b)\n",
     "Name:f LeftParen:( Name:a Comma:, NonLogicalNewline Name:b RightParen:) Newline EndOfFile"},
    {"indent and dedent", "if x:\n    y\nz\n",
     "If:if Name:x Colon:: Newline Indent Name:y Newline Dedent Name:z Newline EndOfFile"},
    {"line continuation", "x = 1 + \\\n    2\n", "Name:x Equal:= Number:1 Plus:+ Number:2 Newline EndOfFile"},
    {"no final newline", "x", "Name:x Newline EndOfFile"},
    {"lone CR and CRLF", "a\rb\r\nc\n", "Name:a Newline Name:b Newline Name:c Newline EndOfFile"},
    {"strings", "b'x' rb\"y\" '''z\n''' u'w'\n",
     "String:b'x' String:rb\"y\" String:'''z\n''' String:u'w' Newline EndOfFile"},
    {"f-string middles", "f'a{{b{x!r:>{w}}c}}'\n",
     "FStringStart:f' FStringMiddle:a{{b LeftBrace:{ Name:x Exclamation:! Name:r Colon:: "
     "FStringMiddle:> LeftBrace:{ Name:w RightBrace:} RightBrace:} FStringMiddle:c}} "
     "FStringEnd:' Newline EndOfFile"},
    {"nested f-string quotes", "f'{f'{x}'}'\n",
     "FStringStart:f' LeftBrace:{ FStringStart:f' LeftBrace:{ Name:x RightBrace:} FStringEnd:' "
     "RightBrace:} FStringEnd:' Newline EndOfFile"},
    {"f-string format spec with walrus spelling", "f'{x:=5}'\n",
     "FStringStart:f' LeftBrace:{ Name:x Colon:: FStringMiddle:=5 RightBrace:} FStringEnd:' "
     "Newline EndOfFile"},
    {"t-string", "t'a{b}'\n",
     "TStringStart:t' TStringMiddle:a LeftBrace:{ Name:b RightBrace:} TStringEnd:' Newline "
     "EndOfFile"},
    {"numbers", "1_000 0x_fF 0o17 0b1 1.5e-3j .5 5. 1if x else 2\n",
     "Number:1_000 Number:0x_fF Number:0o17 Number:0b1 Number:1.5e-3j Number:.5 Number:5. "
     "Number:1 If:if Name:x Else:else Number:2 Newline EndOfFile"},
    {"unicode name", "\xc3\xa9t\xc3\xa9 = 1\n", "Name:\xc3\xa9t\xc3\xa9 Equal:= Number:1 Newline EndOfFile"},
};

TEST(PythonTokenizer, KindsAndTexts) {
  for (const Case& c : k_cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(c.source), c.tokens);
  }
}

TEST(PythonTokenizer, ByteOrderMarkIsSkippedButCounted) {
  std::string_view src = "\xef\xbb\xbfx = 1\n";
  TokenizeResult r = tokenize(src);
  ASSERT_FALSE(r.error);
  EXPECT_EQ(r.tokens[0].kind, TokenKind::Name);
  // The mark takes three bytes, so x is at offset 3 and not 0. The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(r.tokens[0].range, (Range{3, 4}));
}

// The parser must hand on the full token list, including comments and line ends inside brackets
// that the grammar has no use for.
TEST(PythonTokenizer, ParseResultCarriesEveryToken) {
  std::string_view src = "x = (1,  # c\n     2)\n";
  ParseResult r = parse_module(src);
  ASSERT_EQ(r.outcome, ParseOutcome::Parsed);
  std::uint32_t last = 0;
  std::size_t comments = 0;
  for (const Token& t : r.tokens) {
    // Starting at or after the previous end means the tokens are in order and do not overlap; gaps
    // are allowed, as spaces have no token.
    EXPECT_GE(t.range.start, last);
    last = t.range.end;
    comments += t.kind == TokenKind::Comment ? 1 : 0;
  }
  EXPECT_EQ(comments, 1u);
  EXPECT_EQ(r.tokens.back().kind, TokenKind::EndOfFile);
}

// Walks the kinds by number, so it relies on their values running from 0 to k_token_kind_count - 1
// without holes.
TEST(PythonTokenizer, SpellingsMatchKinds) {
  for (int k = 0; k < k_token_kind_count; ++k) {
    auto kind = static_cast<TokenKind>(k);
    std::string_view spelling = token_spelling(kind);
    // Passes over kinds without a fixed spelling and those that cannot stand alone: a lone bracket
    // is unbalanced, and "!" belongs inside a replacement field.
    if (spelling.empty() || spelling == "!" || spelling.find_first_of("()[]{}") != std::string_view::npos) {
      continue;
    }
    // The string passed here is gone after this statement; the checks below use only the kind and
    // the offsets.
    TokenizeResult r = tokenize(std::string(spelling) + "\n");
    SCOPED_TRACE(spelling);
    ASSERT_FALSE(r.error);
    EXPECT_EQ(r.tokens[0].kind, kind);
    // The first token must cover the whole spelling: "**=" has to end at 3, not at 2 after "**".
    EXPECT_EQ(r.tokens[0].range.end, spelling.size());
  }
}

}  // namespace
}  // namespace zorbek::python
