/*
 * Maps each token kind to its name and source spelling through one constant table indexed by the
 * kind's numeric value. The lookups are plain array reads, while the keyword test compares
 * positions in the enum. Both depend on the order in which TokenKind declares its members.
 */
#include "python/token.hpp"

#include <array>

namespace zorbek::python {
namespace {

// Both views point at string literals, so what the lookups return stays valid for the whole
// program.
struct KindRow {
  std::string_view name;
  std::string_view spelling;
};

// Row i belongs to the enumerator with value i. An empty spelling marks a kind without one fixed
// text, such as Name or Indent.
constexpr std::array<KindRow, 98> k_rows{{
    {"EndOfFile", ""},
    {"Newline", ""},
    {"NonLogicalNewline", ""},
    {"Comment", ""},
    {"Indent", ""},
    {"Dedent", ""},
    {"Name", ""},
    {"Number", ""},
    {"String", ""},
    {"FStringStart", ""},
    {"FStringMiddle", ""},
    {"FStringEnd", ""},
    {"TStringStart", ""},
    {"TStringMiddle", ""},
    {"TStringEnd", ""},
    {"False", "False"},
    {"None", "None"},
    {"True", "True"},
    {"And", "and"},
    {"As", "as"},
    {"Assert", "assert"},
    {"Async", "async"},
    {"Await", "await"},
    {"Break", "break"},
    {"Class", "class"},
    {"Continue", "continue"},
    {"Def", "def"},
    {"Del", "del"},
    {"Elif", "elif"},
    {"Else", "else"},
    {"Except", "except"},
    {"Finally", "finally"},
    {"For", "for"},
    {"From", "from"},
    {"Global", "global"},
    {"If", "if"},
    {"Import", "import"},
    {"In", "in"},
    {"Is", "is"},
    {"Lambda", "lambda"},
    {"Nonlocal", "nonlocal"},
    {"Not", "not"},
    {"Or", "or"},
    {"Pass", "pass"},
    {"Raise", "raise"},
    {"Return", "return"},
    {"Try", "try"},
    {"While", "while"},
    {"With", "with"},
    {"Yield", "yield"},
    {"LeftParen", "("},
    {"RightParen", ")"},
    {"LeftBracket", "["},
    {"RightBracket", "]"},
    {"LeftBrace", "{"},
    {"RightBrace", "}"},
    {"Colon", ":"},
    {"Comma", ","},
    {"Semicolon", ";"},
    {"Plus", "+"},
    {"Minus", "-"},
    {"Star", "*"},
    {"Slash", "/"},
    {"VerticalBar", "|"},
    {"Ampersand", "&"},
    {"Less", "<"},
    {"Greater", ">"},
    {"Equal", "="},
    {"Dot", "."},
    {"Percent", "%"},
    {"EqualEqual", "=="},
    {"NotEqual", "!="},
    {"LessEqual", "<="},
    {"GreaterEqual", ">="},
    {"Tilde", "~"},
    {"Circumflex", "^"},
    {"LeftShift", "<<"},
    {"RightShift", ">>"},
    {"DoubleStar", "**"},
    {"PlusEqual", "+="},
    {"MinusEqual", "-="},
    {"StarEqual", "*="},
    {"SlashEqual", "/="},
    {"PercentEqual", "%="},
    {"AmpersandEqual", "&="},
    {"VerticalBarEqual", "|="},
    {"CircumflexEqual", "^="},
    {"LeftShiftEqual", "<<="},
    {"RightShiftEqual", ">>="},
    {"DoubleStarEqual", "**="},
    {"DoubleSlash", "//"},
    {"DoubleSlashEqual", "//="},
    {"At", "@"},
    {"AtEqual", "@="},
    {"RightArrow", "->"},
    {"Ellipsis", "..."},
    {"ColonEqual", ":="},
    {"Exclamation", "!"},
}};

// Stops the build when a kind is added without a row. It compares counts only, so the order of the
// rows has to be kept by hand.
static_assert(k_rows.size() == k_token_kind_count);

}  // namespace

// The index is not range checked, so kind must be a declared enumerator. PlusEqual gives "+=".
std::string_view token_spelling(TokenKind kind) noexcept { return k_rows[static_cast<std::size_t>(kind)].spelling; }

std::string_view token_kind_name(TokenKind kind) noexcept { return k_rows[static_cast<std::size_t>(kind)].name; }

// Relies on the keywords forming one unbroken run in the enum.
bool is_keyword(TokenKind kind) noexcept { return kind >= TokenKind::False && kind <= TokenKind::Yield; }

}  // namespace zorbek::python
