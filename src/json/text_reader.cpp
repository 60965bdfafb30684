/*
 * Steps one index, pos_, through the text and checks the syntax as the caller pulls values out of
 * it. Each value read starts in value_start(), which first takes the colon that next_key() or
 * variant_begin() left owing, and peek() then picks the kind from a single byte. Containers pair
 * enter() with leave(), which share the depth budget and the first_ flag that tells whether a
 * comma is due. Strings come back as views into the text, or into scratch_ when they hold escapes,
 * so a later string can overwrite an earlier result. skip() and raw() go round that bookkeeping
 * with a loop over skip_stack_.
 */
#include "json/text_reader.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "util/decimal.hpp"
#include "util/fatal.hpp"
#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace zorbek::json {
namespace {

// Bytes that may stand in a string as they are: printable ASCII but `"` and `\`.
constexpr std::array<bool, 256> k_plain = [] {
  // Bytes from 0x80 up stay false so that the scan in string_token() stops at them and has the
  // UTF-8 sequence checked.
  std::array<bool, 256> t{};
  for (std::size_t c = 0x20; c < 0x80; ++c) {
    t[c] = true;
  }
  t['"'] = false;
  t['\\'] = false;
  return t;
}();

constexpr bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Counts newlines from the start of the text on every call, so the reading path doesn't have to
// track lines. The column is in bytes: in "{\n  x" offset 4 gives line_start 2 and column 3. An
// offset past the end is clamped to one past the last byte.
Position TextReader::position_of(std::size_t offset) const {
  offset = std::min(offset, text_.size());
  Position p;
  std::size_t line_start = 0;
  const char* base = text_.data();
  const char* cur = base;
  const char* stop = base + offset;
  while (cur < stop) {
    const void* nl = std::memchr(cur, '\n', static_cast<std::size_t>(stop - cur));
    if (nl == nullptr) {
      break;
    }
    cur = static_cast<const char*>(nl) + 1;
    line_start = static_cast<std::size_t>(cur - base);
    ++p.line;
  }
  p.column = static_cast<std::uint32_t>(offset - line_start + 1);
  return p;
}

ReadError TextReader::fail(Syntax s, std::size_t offset) const {
  return ReadError{std::string(syntax_message(s)), position_of(offset)};
}

// Uses the byte before pos_ because callers raise these errors after the value was consumed; at
// offset 0 there is no such byte, so 0 itself is used.
ReadError TextReader::error(std::string message) const {
  return ReadError{std::move(message), position_of(pos_ > 0 ? pos_ - 1 : 0)};
}

void TextReader::skip_ws() {
  std::size_t i = pos_;
  const std::size_t size = text_.size();
  while (i < size && is_ws(static_cast<unsigned char>(text_[i]))) {
    ++i;
  }
  pos_ = i;
}

Result<void> TextReader::colon() {
  skip_ws();
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_object));
  }
  if (byte() != ':') {
    return std::unexpected(fail(Syntax::expected_colon));
  }
  ++pos_;
  return {};
}

// Clears the flag before reading the colon, so a second call, as when scalar() follows the
// caller's own peek(), finds nothing owed and only skips white space. A missing colon is therefore
// reported when the value is read, not when the key is.
Result<void> TextReader::value_start() {
  if (colon_pending_) {
    colon_pending_ = false;
    ZORBEK_TRY(colon());
  }
  skip_ws();
  return {};
}

Result<void> TextReader::enter() {
  // The counter starts at k_max_depth + 1, so 127 nested entries bring it down to 1 and the next
  // one reaches 0 and fails. The failed entry is given back, and pos_ still stands on the opening
  // bracket for the error position.
  if (--remaining_depth_ == 0) {
    ++remaining_depth_;
    return std::unexpected(fail(Syntax::recursion_limit_exceeded));
  }
  ++pos_;
  first_ = true;
  return {};
}

// Consumes no part of the value, so it can be repeated. The answer rests on the first byte alone:
// "tru" gives boolean here and fails later in ident().
Result<Kind> TextReader::peek() {
  ZORBEK_TRY(value_start());
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_value));
  }
  switch (byte()) {
    case '{': return Kind::object;
    case '[': return Kind::array;
    case '"': return Kind::string;
    case 't':
    case 'f': return Kind::boolean;
    case 'n': return Kind::null;
    case '-': return Kind::number;
    default:
      if (is_digit(byte())) {
        return Kind::number;
      }
      return std::unexpected(fail(Syntax::expected_value));
  }
}

Result<Scalar> TextReader::scalar() {
  ZORBEK_TRY_ASSIGN(Kind kind, peek());
  Scalar s;
  s.kind = kind;
  switch (kind) {
    case Kind::null: ZORBEK_TRY(ident("null")); break;
    case Kind::boolean:
      s.boolean = byte() == 't';
      ZORBEK_TRY(ident(s.boolean ? "true" : "false"));
      break;
    case Kind::number: {
      ZORBEK_TRY_ASSIGN(s.number, number_token());
      break;
    }
    case Kind::string: {
      ZORBEK_TRY_ASSIGN(s.string, string_token());
      break;
    }
    case Kind::array:
    // The caller must have ruled out containers with peek(); reaching this is a programming error,
    // not bad input.
    case Kind::object: util::fatal_internal("json: scalar() called on a container");
  }
  return s;
}

Result<Unexpected> TextReader::describe() {
  ZORBEK_TRY_ASSIGN(Kind kind, peek());
  if (kind == Kind::array) {
    return Unexpected::sequence();
  }
  if (kind == Kind::object) {
    return Unexpected::map();
  }
  ZORBEK_TRY_ASSIGN(Scalar s, scalar());
  return s.unexpected();
}

// Compares byte by byte so that the error lands on the first byte that differs: "nulx" fails at
// the x, while "nul" at the end of the text is an end-of-input error. What follows the word is
// left for the next call to judge.
Result<void> TextReader::ident(std::string_view word) {
  for (char expected : word) {
    if (at_end()) {
      return std::unexpected(fail(Syntax::eof_value));
    }
    if (text_[pos_] != expected) {
      return std::unexpected(fail(Syntax::expected_ident));
    }
    ++pos_;
  }
  return {};
}

Result<void> TextReader::begin_object() {
  ZORBEK_TRY(value_start());
  // The caller must have seen Kind::object from peek(); the repeated value_start() is then
  // harmless.
  ZORBEK_ASSERT(!at_end() && byte() == '{');
  return enter();
}

Result<void> TextReader::begin_array() {
  ZORBEK_TRY(value_start());
  ZORBEK_ASSERT(!at_end() && byte() == '[');
  return enter();
}

Result<std::optional<std::string_view>> TextReader::next_key() {
  // True just after enter(), when no comma is due yet. It is taken and cleared here because a
  // nested container reuses the same flag; leave() sets it to false again for the parent.
  bool first = first_;
  first_ = false;
  skip_ws();
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_object));
  }
  unsigned char c = byte();
  if (c == '}') {
    ++pos_;
    leave();
    return std::optional<std::string_view>();
  }
  if (!first) {
    if (c != ',') {
      return std::unexpected(fail(Syntax::expected_object_comma_or_end));
    }
    ++pos_;
    skip_ws();
    if (at_end()) {
      return std::unexpected(fail(Syntax::eof_object));
    }
    c = byte();
    // A brace straight after a comma has its own error: {"a":1,} fails at the brace. The check
    // above accepts a brace only where no comma came before it.
    if (c == '}') {
      return std::unexpected(fail(Syntax::trailing_comma));
    }
  }
  if (c != '"') {
    return std::unexpected(fail(Syntax::key_must_be_a_string));
  }
  // The key may be a view into scratch_, so a caller that needs it after reading a value with
  // escapes has to copy it.
  ZORBEK_TRY_ASSIGN(std::string_view key, string_token());
  colon_pending_ = true;
  return std::optional<std::string_view>(key);
}

Result<bool> TextReader::next_element() {
  bool first = first_;
  first_ = false;
  skip_ws();
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_list));
  }
  unsigned char c = byte();
  if (c == ']') {
    ++pos_;
    leave();
    return false;
  }
  if (!first) {
    if (c != ',') {
      return std::unexpected(fail(Syntax::expected_list_comma_or_end));
    }
    ++pos_;
    skip_ws();
    // Running out of text after the comma is not an error here: the call returns true and reading
    // the element then reports the missing value.
    if (!at_end() && byte() == ']') {
      return std::unexpected(fail(Syntax::trailing_comma));
    }
  }
  return true;
}

Result<void> TextReader::end_array_exact(std::size_t /*fields*/) {
  skip_ws();
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_list));
  }
  if (byte() == ']') {
    ++pos_;
    leave();
    return {};
  }
  // Steps over the comma so that the error points at the surplus element: with two fields wanted,
  // [1,2,3] fails at the 3. A comma followed by the bracket is still a trailing comma.
  if (byte() == ',') {
    ++pos_;
    skip_ws();
    if (!at_end() && byte() == ']') {
      return std::unexpected(fail(Syntax::trailing_comma));
    }
  }
  return std::unexpected(fail(Syntax::trailing_characters));
}

Result<void> TextReader::finish() {
  skip_ws();
  if (!at_end()) {
    return std::unexpected(fail(Syntax::trailing_characters));
  }
  return {};
}

// Expects pos_ on the opening quote. `run` marks the start of the piece not yet copied, so a
// string without escapes is returned as a slice of the text. For a\nb, "a" and the newline go to
// scratch_ at the escape, `run` moves to the b, and the closing quote appends the rest.
Result<std::string_view> TextReader::string_token() {
  ++pos_;  // the opening quote
  const char* base = text_.data();
  const std::size_t size = text_.size();
  std::size_t run = pos_;
  bool copied = false;
  for (;;) {
    std::size_t i = pos_;  // a local index keeps the scan in a register
    while (i < size && k_plain[static_cast<unsigned char>(base[i])]) {
      ++i;
    }
    pos_ = i;
    if (pos_ >= size) {
      return std::unexpected(fail(Syntax::eof_string));
    }
    unsigned char c = byte();
    if (c == '"') {
      std::string_view result;
      if (copied) {
        scratch_.append(base + run, pos_ - run);
        result = scratch_;
      } else {
        result = text_.substr(run, pos_ - run);
      }
      ++pos_;
      return result;
    }
    if (c >= 0x80) {
      const util::Utf8Sequence sequence = util::check_utf8_sequence(text_, pos_);
      if (sequence.kind == util::Utf8SequenceKind::Truncated) {
        // A sequence cut off by the end of the text counts as an unfinished string, so the error
        // is placed at the end and not at the sequence's first byte.
        return std::unexpected(fail(Syntax::eof_string, size));
      }
      if (sequence.kind == util::Utf8SequenceKind::IllFormed) {
        return std::unexpected(fail(Syntax::invalid_unicode_code_point));
      }
      // `run` stays where it is, so the checked bytes are taken along with the plain ones around
      // them.
      pos_ += sequence.length;
      continue;
    }
    if (c < 0x20) {
      return std::unexpected(fail(Syntax::control_character));
    }
    // A backslash: decode into the scratch buffer from here on.
    if (!copied) {
      // Cleared once per string, at its first escape; clearing at later escapes would lose what is
      // already decoded. This is also the point where views from earlier escaped strings stop
      // being valid.
      scratch_.clear();
      copied = true;
    }
    scratch_.append(base + run, pos_ - run);
    ++pos_;
    if (at_end()) {
      return std::unexpected(fail(Syntax::eof_string));
    }
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch_ += '"'; break;
      case '\\': scratch_ += '\\'; break;
      case '/': scratch_ += '/'; break;
      case 'b': scratch_ += '\b'; break;
      case 'f': scratch_ += '\f'; break;
      case 'n': scratch_ += '\n'; break;
      case 'r': scratch_ += '\r'; break;
      case 't': scratch_ += '\t'; break;
      case 'u': ZORBEK_TRY(hex_escape(scratch_)); break;
      // pos_ has already passed the escape letter, so the error steps back to it.
      default: return std::unexpected(fail(Syntax::invalid_escape, pos_ - 1));
    }
    run = pos_;
  }
}

// After "\u": four hex digits, and for a leading surrogate its trailing pair.
Result<void> TextReader::hex_escape(std::string& out) {
  auto four = [this]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) {
        return std::unexpected(fail(Syntax::eof_string));
      }
      const int h = util::hex_value(text_[pos_]);
      if (h < 0) {
        return std::unexpected(fail(Syntax::invalid_escape));
      }
      v = v * 16 + static_cast<std::uint32_t>(h);
      ++pos_;
    }
    return v;
  };
  ZORBEK_TRY_ASSIGN(std::uint32_t n1, four());
  // A trailing surrogate can't come first. The error points at the last hex digit read.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) {
    return std::unexpected(fail(Syntax::lone_leading_surrogate, pos_ - 1));
  }
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    util::append_utf8(out, n1);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (at_end()) {
      return std::unexpected(fail(Syntax::eof_string));
    }
    if (text_[pos_] != expected) {
      return std::unexpected(fail(Syntax::unexpected_end_of_hex_escape));
    }
    ++pos_;
  }
  ZORBEK_TRY_ASSIGN(std::uint32_t n2, four());
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    return std::unexpected(fail(Syntax::lone_leading_surrogate, pos_ - 1));
  }
  // Each half carries 10 bits. For D83D DE00 the parts are 0x3D and 0x200, which join to 0xF600,
  // and adding 0x10000 gives U+1F600.
  util::append_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
  return {};
}

// Checks the JSON grammar by hand before converting, since the conversion functions accept forms
// that JSON does not, such as a leading zero. It stops at the first byte that can't continue the
// number and leaves that byte to the next call.
Result<Number> TextReader::number_token() {
  const std::size_t start = pos_;
  bool negative = false;
  if (byte() == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_value));
  }
  if (!is_digit(byte())) {
    return std::unexpected(fail(Syntax::invalid_number));
  }
  UInt128 magnitude = 0;
  bool wide = true;  // the integer part fits 128 bits
  if (byte() == '0') {
    ++pos_;
    if (!at_end() && is_digit(byte())) {
      return std::unexpected(fail(Syntax::invalid_number));
    }
  } else {
    const std::size_t digits = pos_;
    while (!at_end() && is_digit(byte())) {
      ++pos_;
    }
    const auto value =
        util::parse_unsigned_decimal<UInt128>(text_.substr(digits, pos_ - digits), util::PlusSign::Refused);
    // When the digits don't fit, magnitude is 0 and means nothing, so each later use of it is
    // guarded by `wide`.
    wide = value.has_value();
    magnitude = value.value_or(0);
  }
  bool floating = false;
  if (!at_end() && byte() == '.') {
    floating = true;
    ++pos_;
    if (at_end()) {
      return std::unexpected(fail(Syntax::eof_value));
    }
    if (!is_digit(byte())) {
      return std::unexpected(fail(Syntax::invalid_number));
    }
    while (!at_end() && is_digit(byte())) {
      ++pos_;
    }
  }
  if (!at_end() && (byte() == 'e' || byte() == 'E')) {
    floating = true;
    ++pos_;
    if (!at_end() && (byte() == '+' || byte() == '-')) {
      ++pos_;
    }
    if (at_end()) {
      return std::unexpected(fail(Syntax::eof_value));
    }
    if (!is_digit(byte())) {
      return std::unexpected(fail(Syntax::invalid_number));
    }
    while (!at_end() && is_digit(byte())) {
      ++pos_;
    }
  }
  if (!floating && wide) {
    if (!negative && magnitude <= UINT64_MAX) {
      return Number::of_unsigned(static_cast<std::uint64_t>(magnitude));
    }
    // The limit is 2^63, one more than the largest positive std::int64_t, so that the smallest one
    // still fits; negating in 128 bits keeps that case from overflowing. Zero is left out because
    // an integer can't keep the sign of "-0".
    if (negative && magnitude != 0 && magnitude <= (static_cast<UInt128>(1) << 63)) {
      return Number::of_signed(static_cast<std::int64_t>(static_cast<Int128>(0) - static_cast<Int128>(magnitude)));
    }
  }
  // Floating: a fraction or exponent, "-0", or an integer beyond 64 bits.
  Number n;
  n.kind = Number::Kind::floating;
  // Keeps the exact integer beside the rounded double: 18446744073709551616 is one too big for 64
  // bits, yet its magnitude is stored in full.
  if (!floating && wide) {
    n.wide = true;
    n.negative = negative;
    n.magnitude = magnitude;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  auto res = std::from_chars(first, last, n.floating);
  if (res.ec == std::errc::result_out_of_range) {
    // Tell overflow (an error) from underflow (a value near zero).
    std::string copy(first, last);
    double v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) {
      return std::unexpected(fail(Syntax::number_out_of_range, start));
    }
    n.floating = v;
  } else if (res.ec != std::errc()) {
    return std::unexpected(fail(Syntax::invalid_number, start));
  }
  return n;
}

Result<void> TextReader::skip() { return skip_limited(-1); }

Result<std::string_view> TextReader::raw() {
  ZORBEK_TRY(value_start());
  std::size_t start = pos_;
  // The budget is what the enclosing containers have left: 127 at the top level, 126 inside one
  // array. It can reach 0, which allows no container at all, but never goes negative, which would
  // lift the limit. Taking `start` after value_start() keeps the colon and white space out of the
  // result.
  ZORBEK_TRY(skip_limited(remaining_depth_ - 1));
  return text_.substr(start, pos_ - start);
}

// Inside an object being skipped: a key and its colon.
Result<void> TextReader::skip_key() {
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_object));
  }
  if (byte() != '"') {
    return std::unexpected(fail(Syntax::key_must_be_a_string));
  }
  ZORBEK_TRY(string_token());
  // Reads the colon at once instead of setting colon_pending_, because the skip loop doesn't call
  // value_start() between values.
  return colon();
}

// One scalar, or the opening of a container: true when a container was
// opened (and pushed) so that a value is due inside it.
Result<bool> TextReader::skip_open(int depth_budget) {
  skip_ws();
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_value));
  }
  const unsigned char c = byte();
  if (c == '{' || c == '[') {
    // Tested before the check for an empty container, so [] counts towards the nesting limit too.
    if (depth_budget >= 0 && static_cast<int>(skip_stack_.size()) >= depth_budget) {
      return std::unexpected(fail(Syntax::recursion_limit_exceeded));
    }
    const bool object = c == '{';
    ++pos_;
    skip_ws();
    if (at_end()) {
      return std::unexpected(fail(object ? Syntax::eof_object : Syntax::eof_list));
    }
    if (byte() == (object ? '}' : ']')) {
      ++pos_;
      // An empty container is already a finished value, so it is not pushed and skip_close() takes
      // over as it does after a scalar.
      return false;
    }
    skip_stack_.push_back(static_cast<char>(c));
    if (object) {
      ZORBEK_TRY(skip_key());
    }
    return true;
  }
  if (c == '"') {
    ZORBEK_TRY(string_token());
  } else if (c == '-' || is_digit(c)) {
    ZORBEK_TRY(number_token());
  } else if (c == 't' || c == 'f' || c == 'n') {
    ZORBEK_TRY(ident(c == 't' ? "true" : c == 'f' ? "false" : "null"));
  } else {
    return std::unexpected(fail(Syntax::expected_value));
  }
  return false;
}

// After a value: closes finished containers; true when the skip is complete,
// false when another value is due (after a comma, and a key in an object).
Result<bool> TextReader::skip_close() {
  // One call can close several levels: after the 2 in [1,[2]] both brackets are popped and the
  // result is true. With an empty stack nothing is consumed, not even white space, so raw() ends
  // exactly at the value's last byte.
  while (!skip_stack_.empty()) {
    const bool object = skip_stack_.back() == '{';
    const char close = object ? '}' : ']';
    skip_ws();
    if (at_end()) {
      return std::unexpected(fail(object ? Syntax::eof_object : Syntax::eof_list));
    }
    if (byte() == close) {
      ++pos_;
      skip_stack_.pop_back();
      continue;
    }
    if (byte() != ',') {
      return std::unexpected(fail(object ? Syntax::expected_object_comma_or_end : Syntax::expected_list_comma_or_end));
    }
    ++pos_;
    skip_ws();
    if (!at_end() && byte() == close) {
      return std::unexpected(fail(Syntax::trailing_comma));
    }
    if (object) {
      ZORBEK_TRY(skip_key());
    }
    return false;
  }
  return true;
}

// Drops one value. Containers are matched on an explicit stack, never by
// recursion; a negative budget means no nesting limit.
Result<void> TextReader::skip_limited(int depth_budget) {
  ZORBEK_TRY(value_start());
  // A skip that failed may have left open brackets behind, and these would be matched against the
  // new value.
  skip_stack_.clear();
  for (;;) {
    ZORBEK_TRY_ASSIGN(bool opened, skip_open(depth_budget));
    if (opened) {
      continue;
    }
    ZORBEK_TRY_ASSIGN(bool done, skip_close());
    if (done) {
      first_ = false;
      return {};
    }
  }
}

Result<VariantHead> TextReader::variant_begin() {
  ZORBEK_TRY_ASSIGN(Kind kind, peek());
  VariantHead head;
  if (kind == Kind::string) {
    ZORBEK_TRY_ASSIGN(std::string_view name, string_token());
    // Copied into the head because the view may lie in scratch_, which reading the payload can
    // overwrite.
    head.name = name;
    return head;
  }
  if (kind != Kind::object) {
    return std::unexpected(fail(Syntax::expected_value));
  }
  ZORBEK_TRY(enter());
  skip_ws();
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_object));
  }
  // An object standing for an enumeration value needs its one key: an empty
  // object names no value at all.
  if (byte() == '}') {
    return std::unexpected(fail(Syntax::expected_value));
  }
  if (byte() != '"') {
    return std::unexpected(fail(Syntax::expected_quote));
  }
  ZORBEK_TRY_ASSIGN(std::string_view name, string_token());
  head.name = name;
  head.in_map = true;
  // Leaves the colon to whatever reads the payload, as next_key() does. The object stays entered
  // until variant_end() calls leave().
  colon_pending_ = true;
  return head;
}

// A name given as a plain string has no payload to check. In the object form null is the one
// payload accepted, so {"a":null} reads the same as "a".
Result<void> TextReader::variant_unit(const VariantHead& head) {
  if (!head.in_map) {
    return {};
  }
  ZORBEK_TRY_ASSIGN(Kind kind, peek());
  if (kind == Kind::null) {
    ZORBEK_TRY(scalar());
    return {};
  }
  // A scalar is consumed by describe(), which puts the error at its last byte; an array or object
  // is left unread.
  ZORBEK_TRY_ASSIGN(Unexpected found, describe());
  return std::unexpected(error(invalid_type(found, "unit")));
}

Result<void> TextReader::variant_end(const VariantHead& head) {
  if (!head.in_map) {
    return {};
  }
  skip_ws();
  if (at_end()) {
    return std::unexpected(fail(Syntax::eof_object));
  }
  // Only one key is allowed, so in {"a":1,"b":2} the error falls on the comma.
  if (byte() != '}') {
    return std::unexpected(fail(Syntax::expected_value));
  }
  ++pos_;
  leave();
  return {};
}

}  // namespace zorbek::json
