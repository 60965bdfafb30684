/*
 * Appends compact JSON to a string, either the caller's or an own buffer that is drained to a
 * sink. A value is written as a comma if due, its text, then `after_value()`, which may drain; the
 * buffer can therefore pass its limit by the length of one value. `need_comma_` is the only record
 * of position, so the caller must balance containers and pair keys with values. `finish()` comes
 * last, to push out the rest and report a failure.
 */
#include "json/writer.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <unistd.h>

#include "util/utf8.hpp"

namespace zorbek::json {
namespace {

// For each byte: 0 when written unchanged, otherwise the letter after the
// backslash ('u' for the \u00XX form).
constexpr std::array<char, 256> k_escape = [] {
  std::array<char, 256> t{};
  for (std::size_t c = 0; c < 0x20; ++c) {
    t[c] = 'u';
  }
  // These replace the 'u' set by the loop above, so they must come after it.
  t[0x08] = 'b';
  t[0x09] = 't';
  t[0x0A] = 'n';
  t[0x0C] = 'f';
  t[0x0D] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  for (std::size_t c = 0x80; c < 0x100; ++c) {
    t[c] = 'v';  // checked as a UTF-8 sequence
  }
  return t;
}();

constexpr char k_hex[] = "0123456789abcdef";

}  // namespace

std::expected<void, std::error_code> FdSink::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    // A short write leaves a rest: if 4 of 10 bytes were taken, the next round offers the other 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Writer::Writer(std::string& out) : out_(&out) {}

// The sink must outlive the writer. The extra 256 bytes let a short value cross the limit without
// reallocating the buffer.
Writer::Writer(Sink& sink, std::size_t buffer_size) : out_(&own_), sink_(&sink), limit_(buffer_size) {
  own_.reserve(buffer_size + 256);
}

void Writer::begin_object() {
  comma();
  put('{');
  // The first member gets no comma. In `{"a":1,"b":2}` the flag is set again after 1, so the key
  // "b" puts the comma before itself.
  need_comma_ = false;
}

void Writer::end_object() {
  put('}');
  after_value();
}

void Writer::begin_array() {
  comma();
  put('[');
  need_comma_ = false;
}

void Writer::end_array() {
  put(']');
  after_value();
}

void Writer::key(std::string_view k) {
  comma();
  escaped(k);
  put(':');
  need_comma_ = false;
}

void Writer::null() {
  comma();
  put("null");
  after_value();
}

void Writer::boolean(bool b) {
  comma();
  put(b ? std::string_view("true") : std::string_view("false"));
  after_value();
}

void Writer::string(std::string_view s) {
  comma();
  escaped(s);
  after_value();
}

void Writer::u64(std::uint64_t v) {
  comma();
  // The longest value has 20 digits, so `to_chars` cannot run out of room and its error is not
  // checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, r.ptr));
  after_value();
}

void Writer::i64(std::int64_t v) {
  comma();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  put(std::string_view(buf, r.ptr));
  after_value();
}

void Writer::u128(UInt128 v) {
  comma();
  put(to_decimal(v));
  after_value();
}

void Writer::i128(Int128 v) {
  comma();
  put(to_decimal(v));
  after_value();
}

void Writer::f64(double v) {
  // `null()` places the comma and ends the value itself, so this must return before `comma()`
  // below.
  if (!std::isfinite(v)) {
    null();
    return;
  }
  comma();
  char buf[40];
  auto r = std::to_chars(buf, buf + sizeof buf - 2, v);
  std::string_view text(buf, r.ptr);
  put(text);
  // A whole number keeps a fraction so that it reads back as floating.
  if (text.find_first_of(".e") == std::string_view::npos) {
    // 5 becomes `5.0`, while `1e+30` already reads as floating and stays.
    put(".0");
  }
  after_value();
}

void Writer::number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_int: u64(n.unsigned_int); return;
    case Number::Kind::signed_int: i64(n.signed_int); return;
    case Number::Kind::floating:
      // Where the number yields a 128-bit integer, its full digits are written instead of the
      // shortest double form; the signed type is tried first.
      if (auto wide = n.as_int128()) {
        i128(*wide);
      } else if (auto uwide = n.as_uint128()) {
        u128(*uwide);
      } else {
        f64(n.floating);
      }
      return;
  }
}

void Writer::raw(std::string_view json_text) {
  comma();
  put(json_text);
  after_value();
}

void Writer::raw_values(std::string_view json_text) {
  comma();
  if (sink_ == nullptr || json_text.size() < limit_) {
    put(json_text);
    after_value();
    return;
  }
  // The buffered bytes, including the comma just added, must reach the sink before the text that
  // bypasses the buffer.
  drain();
  if (!failure_) {
    if (auto r = sink_->write(json_text); !r) {
      failure_ = r.error();
    }
  }
  need_comma_ = true;
}

void Writer::escaped(std::string_view s) {
  put('"');
  const char* p = s.data();
  const char* end = p + s.size();
  // `run` marks the first byte not yet copied, so unchanged stretches are appended in one go. For
  // `a"b`, the `a` is flushed at the quote, the escape follows, and `b` is flushed after the loop.
  const char* run = p;
  while (p != end) {
    char e = k_escape[static_cast<unsigned char>(*p)];
    if (e == 0) [[likely]] {
      ++p;
      continue;
    }
    out_->append(run, p);
    if (e == 'v') {
      // Bytes that are not UTF-8 would make the text unreadable to every JSON
      // reader, ours included: each maximal invalid subpart becomes U+FFFD.
      const auto at = static_cast<std::size_t>(p - s.data());
      const util::Utf8Sequence seq = util::check_utf8_sequence(s, at);
      if (seq.kind == util::Utf8SequenceKind::Complete) {
        out_->append(p, seq.length);
      } else {
        out_->append("\xEF\xBF\xBD");
        ++replaced_;
      }
      p += seq.length;
      run = p;
      continue;
    }
    if (e == 'u') {
      char u[6] = {'\\', 'u', '0', '0', k_hex[(*p >> 4) & 0xF], k_hex[*p & 0xF]};
      out_->append(u, 6);
    } else {
      char two[2] = {'\\', e};
      out_->append(two, 2);
    }
    ++p;
    run = p;
  }
  out_->append(run, end);
  put('"');
}

void Writer::drain() {
  if (!failure_ && !own_.empty()) {
    auto r = sink_->write(own_);
    if (!r) {
      failure_ = r.error();
    }
  }
  // Cleared even after a failure, so that dropped output does not pile up in memory.
  own_.clear();
}

std::expected<void, std::error_code> Writer::finish() {
  if (sink_ != nullptr) {
    drain();
  }
  if (failure_) {
    return std::unexpected(failure_);
  }
  return {};
}

}  // namespace zorbek::json
