// Literals: numbers, string and bytes literals with their escapes, implicit
// concatenation, f-strings and t-strings; identifier normalization.

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include "python/parser_internal.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace zorbek::python::detail {
namespace {

constexpr char32_t k_replacement_character = 0xFFFD;

struct Prefix {
  LiteralFlags flags;
  bool bytes = false;
  std::size_t length = 0;  // prefix letters
};

// Folds case with | 0x20, so R and r set the same flag. The text must contain a quote, because
// t[p.length] is read after the loop without a bounds check.
Prefix read_prefix(std::string_view t) {
  Prefix p;
  while (p.length < t.size() && t[p.length] != '\'' && t[p.length] != '"') {
    switch (t[p.length] | 0x20) {
      case 'r': p.flags.raw = true; break;
      case 'b': p.bytes = true; break;
      case 'u': p.flags.unicode = true; break;
      default: break;
    }
    ++p.length;
  }
  p.flags.quote = t[p.length];
  p.flags.triple = t.size() >= p.length + 3 && t[p.length + 1] == p.flags.quote && t[p.length + 2] == p.flags.quote;
  return p;
}

}  // namespace

// Applies NFKC so that equivalent spellings compare equal: the ligature U+FB01 becomes the letters
// fi. The result is either raw itself or an arena copy, so raw's storage must live as long as the
// result.
std::string_view Parser::normalize_identifier(std::string_view raw) {
  bool ascii = true;
  for (char c : raw) {
    ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  }
  if (ascii) {
    return raw;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) {
    return raw;
  }
  std::string out;
  icu::StringByteSink<std::string> sink(&out);
  nfkc->normalizeUTF8(0, icu::StringPiece(raw.data(), static_cast<int32_t>(raw.size())), sink, nullptr, status);
  if (U_FAILURE(status) || out == raw) {
    return raw;
  }
  return arena_.copy_text(out);
}

const Identifier* Parser::identifier(const Token& t) {
  auto* id = mk<Identifier>(t.range.start, t.range.end);
  id->text = normalize_identifier(text(t));
  return id;
}

// Classifies by spelling and computes no value. The j suffix wins over an exponent, so 1e5j is
// Complex, and a base prefix rules out Float, so 0x1e is Int although it contains an e.
const Expr* Parser::number(const Token& t) {
  std::string_view s = text(t);
  ConstantKind k = ConstantKind::Int;
  char last = s.back();
  bool prefixed = s.size() > 1 && s[0] == '0' && ((s[1] | 0x20) == 'x' || (s[1] | 0x20) == 'o' || (s[1] | 0x20) == 'b');
  if (last == 'j' || last == 'J') {
    k = ConstantKind::Complex;
  } else if (!prefixed && s.find_first_of(".eE") != std::string_view::npos) {
    k = ConstantKind::Float;
  }
  auto* n = mk<Constant>(t.range.start, t.range.end);
  n->value_kind = k;
  return n;
}

// The parameter at is the source offset of body's first byte, so at + i places an error on the
// exact character. Text that needs no change is returned as body itself; otherwise the value is
// built in the shared buffer_ and copied to the arena, because a later call overwrites the buffer.
std::string_view Parser::decode_string(std::string_view body, bool raw, bool bytes, std::uint32_t at,
                                       bool fstring_middle) {
  bool simple = true;
  for (char c : body) {
    // A carriage return sends raw text to the loop too, since line endings become \n there as
    // well. A non-ASCII byte in a bytes literal goes there to have its position reported.
    if ((c == '\\' && !raw) || c == '\r' || (fstring_middle && (c == '{' || c == '}')) ||
        (bytes && static_cast<unsigned char>(c) >= 0x80)) {
      simple = false;
      break;
    }
  }
  if (simple) {
    return body;
  }
  std::string& out = buffer_;
  out.clear();
  const std::size_t n = body.size();
  for (std::size_t i = 0; i < n; ++i) {
    char c = body[i];
    const std::uint32_t here = at + static_cast<std::uint32_t>(i);
    if (bytes && static_cast<unsigned char>(c) >= 0x80) {
      fail_at("bytes can only contain ASCII literal characters", here);
    }
    if (c == '\r') {
      out += '\n';
      if (i + 1 < n && body[i + 1] == '\n') {
        ++i;
      }
      continue;
    }
    // Collapses {{ to one { and }} to one }. This runs before the raw test, so it holds for raw
    // f-strings as well.
    if (fstring_middle && (c == '{' || c == '}')) {
      out += c;
      if (i + 1 < n && body[i + 1] == c) {
        ++i;
      }
      continue;
    }
    // Also copies a backslash that ends the body, which keeps body[++i] below in range.
    if (c != '\\' || raw || i + 1 >= n) {
      out += c;
      continue;
    }
    char e = body[++i];
    // A continue goes to the next character of the body, while break leaves the switch for the
    // numeric and named escapes below.
    switch (e) {
      case '\n': continue;
      case '\r':
        if (i + 1 < n && body[i + 1] == '\n') {
          ++i;
        }
        continue;
      case '\\':
      case '\'':
      case '"': out += e; continue;
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      default: break;
    }
    // Takes up to three octal digits: \101 gives 1, then 8, then 65. The largest, \777, is 511, of
    // which bytes keep the low eight bits, 255, while a string gets U+01FF.
    if (e >= '0' && e <= '7') {
      unsigned v = static_cast<unsigned>(e - '0');
      for (int k = 0; k < 2 && i + 1 < n && body[i + 1] >= '0' && body[i + 1] <= '7'; ++k) {
        v = v * 8 + static_cast<unsigned>(body[++i] - '0');
      }
      if (bytes) {
        out += static_cast<char>(v & 0xFF);
      } else {
        util::append_utf8(out, v);
      }
      continue;
    }
    std::size_t digits = e == 'x' ? 2 : (!bytes && e == 'u') ? 4 : (!bytes && e == 'U') ? 8 : 0;
    if (digits > 0) {
      char32_t v = 0;
      for (std::size_t k = 0; k < digits; ++k) {
        int h = i + 1 < n ? util::hex_value(body[i + 1]) : -1;
        if (h < 0) {
          fail_at(fmt::format("truncated \\{}{} escape", e, std::string(digits, 'X')), here);
        }
        v = v * 16 + static_cast<char32_t>(h);
        ++i;
      }
      // Eight hex digits fill exactly 32 bits, so v cannot wrap before this test.
      if (v > 0x10FFFF) {
        fail_at("illegal Unicode character", here);
      }
      if (bytes) {
        out += static_cast<char>(v);
      } else {
        // A lone surrogate has no UTF-8 form: the value holds U+FFFD in its place.
        util::append_utf8(out, v >= 0xD800 && v <= 0xDFFF ? k_replacement_character : v);
      }
      continue;
    }
    if (e == 'N' && !bytes) {
      // i is on the N, so close == i + 2 means empty braces. For \N{DASH} at the start of the
      // body, i is 1 and close is 7, giving a name of 7 - 1 - 2 = 4 characters.
      std::size_t close = body.find('}', i);
      if (i + 1 >= n || body[i + 1] != '{' || close == std::string_view::npos || close == i + 2) {
        fail_at("malformed \\N character escape", here);
      }
      std::string name(body.substr(i + 2, close - i - 2));
      UErrorCode status = U_ZERO_ERROR;
      UChar32 cp = u_charFromName(U_UNICODE_CHAR_NAME, name.c_str(), &status);
      if (U_FAILURE(status)) {
        // ICU functions return at once when status already holds an error, so it is cleared before
        // the alias lookup.
        status = U_ZERO_ERROR;
        cp = u_charFromName(U_CHAR_NAME_ALIAS, name.c_str(), &status);
      }
      if (U_FAILURE(status)) {
        fail_at("unknown Unicode character name", here);
      }
      // The name is checked, but the value holds U+FFFD for it: the analyses
      // compare string values, and a named character must not make two
      // literals look equal or unequal by the character database at hand.
      static_cast<void>(cp);
      util::append_utf8(out, k_replacement_character);
      i = close;
      continue;
    }
    // An unknown escape keeps its backslash.
    out += '\\';
    out += e;
  }
  return arena_.copy_text(out);
}

// For rb'ab' the size is 6, length 2 and q 1, so the body starts at 3 and has 6 - 2 - 2 = 2
// characters. strings() uses is_bytes to detect mixed kinds.
const Node* Parser::plain_string_part(const Token& t, bool& is_bytes) {
  std::string_view s = text(t);
  Prefix p = read_prefix(s);
  std::size_t q = p.flags.triple ? 3 : 1;
  std::string_view body = s.substr(p.length + q, s.size() - p.length - 2 * q);
  std::string_view value =
      decode_string(body, p.flags.raw, p.bytes, t.range.start + static_cast<std::uint32_t>(p.length + q), false);
  is_bytes = p.bytes;
  if (p.bytes) {
    auto* n = mk<BytesLiteralPart>(t.range.start, t.range.end);
    n->value = value, n->flags = p.flags;
    return n;
  }
  auto* n = mk<StringLiteralPart>(t.range.start, t.range.end);
  n->value = value, n->flags = p.flags;
  return n;
}

// Parts of adjacent literals pile up on the scratch stack above mark m and come off together.
// Mixing is checked after the whole run, with the error placed at the first literal.
const Expr* Parser::strings() {
  const std::uint32_t s = start();
  std::size_t m = mark();
  bool has_bytes = false, has_str = false, has_f = false, has_t = false;
  for (;;) {
    if (at(TokenKind::String)) {
      bool b = false;
      push(plain_string_part(cur(), b));
      (b ? has_bytes : has_str) = true;
      advance();
    } else if (at(TokenKind::FStringStart)) {
      push(fstring_part());
      has_f = true;
    } else if (at(TokenKind::TStringStart)) {
      push(fstring_part());
      has_t = true;
    } else {
      break;
    }
  }
  if (has_bytes && (has_str || has_f || has_t)) {
    fail_at("cannot mix bytes and nonbytes literals", s);
  }
  if (has_t && has_f) {
    fail_at("cannot mix t-string literals with f-string literals", s);
  }
  const std::uint32_t e = prev_end();
  if (has_t) {
    auto* n = mk<TemplateStr>(s, e);
    n->parts = take<Node>(m);
    return n;
  }
  if (has_f) {
    auto* n = mk<JoinedStr>(s, e);
    n->parts = take<Node>(m);
    return n;
  }
  auto* n = mk<Constant>(s, e);
  n->value_kind = has_bytes ? ConstantKind::Bytes : ConstantKind::Str;
  n->parts = take<Node>(m);
  auto value_of = [](const Node* p) {
    return p->kind == NodeKind::BytesLiteralPart ? static_cast<const BytesLiteralPart*>(p)->value
                                                 : static_cast<const StringLiteralPart*>(p)->value;
  };
  // A single part shares its value with the Constant; 'a' 'b' is joined to ab in a local string,
  // which must be copied to outlive this call.
  if (n->parts.size() == 1) {
    n->value = value_of(n->parts[0]);
  } else {
    std::string joined;
    for (const Node* p : n->parts) {
      joined += value_of(p);
    }
    n->value = arena_.copy_text(joined);
  }
  return n;
}

const Node* Parser::fstring_part() {
  const Token& open = cur();
  const bool templ = open.kind == TokenKind::TStringStart;
  Prefix p = read_prefix(text(open));
  const std::uint32_t s = start();
  advance();
  Nodes<const FStringElement> elements;
  fstring_elements(elements, templ, p.flags.raw, false);
  expect(templ ? TokenKind::TStringEnd : TokenKind::FStringEnd, "end of f-string");
  if (templ) {
    auto* n = mk<TStringPart>(s, prev_end());
    n->elements = elements, n->flags = p.flags;
    report(UnsupportedSyntaxKind::TemplateString, n->range);
    return n;
  }
  auto* n = mk<FStringPart>(s, prev_end());
  n->elements = elements, n->flags = p.flags;
  return n;
}

// Stops at the first token that is neither text nor {, which the caller then checks. A format spec
// nests through interpolation(), and the inner call takes its own elements off the scratch stack
// before the outer one goes on.
void Parser::fstring_elements(Nodes<const FStringElement>& out, bool templ, bool raw, bool in_spec) {
  (void)in_spec;
  const TokenKind middle = templ ? TokenKind::TStringMiddle : TokenKind::FStringMiddle;
  std::size_t m = mark();
  for (;;) {
    if (at(middle)) {
      const Token& t = cur();
      auto* n = mk<LiteralElement>(t.range.start, t.range.end);
      n->value = decode_string(text(t), raw, false, t.range.start, true);
      push(n);
      advance();
    } else if (at(TokenKind::LeftBrace)) {
      push(interpolation(templ, raw));
    } else {
      break;
    }
  }
  out = take<FStringElement>(m);
}

const Node* Parser::interpolation(bool templ, bool raw) {
  Depth d(*this);
  const std::uint32_t s = start();
  advance();
  if (at(TokenKind::RightBrace) || at(TokenKind::Equal) || at(TokenKind::Exclamation) || at(TokenKind::Colon)) {
    fail("f-string: valid expression required before '}'");
  }
  const Expr* e = yield_or_star_expressions();
  auto* n = mk<Interpolation>(s, s);
  n->expression = e;
  if (accept(TokenKind::Equal)) {
    n->has_debug_text = true;
    // Runs from just after the brace to the token after =, so spaces are kept: for { x = } with
    // the brace at 0, the next token is at 6 and the text is the 5 characters between.
    n->debug_text = src_.substr(s + 1, start() - s - 1);
  }
  if (at(TokenKind::Exclamation)) {
    const std::uint32_t bang_end = cur().range.end;
    advance();
    // A gap after the ! is rejected, as in {x! r}.
    if (!at(TokenKind::Name) || start() != bang_end) {
      fail("f-string: invalid conversion character: expected 's', 'r', or 'a'");
    }
    std::string_view c = text(cur());
    n->conversion = c == "s"   ? Conversion::Str
                    : c == "r" ? Conversion::Repr
                    : c == "a" ? Conversion::Ascii
                               : Conversion::None;
    if (n->conversion == Conversion::None) {
      fail("f-string: invalid conversion character: expected 's', 'r', or 'a'");
    }
    advance();
  }
  if (accept(TokenKind::Colon)) {
    // Tells {x:} from {x} even when the list of elements is empty.
    n->has_format_spec = true;
    fstring_elements(n->format_spec, templ, raw, true);
  }
  expect(TokenKind::RightBrace, "'}'");
  n->range.end = prev_end();
  return n;
}

}  // namespace zorbek::python::detail
