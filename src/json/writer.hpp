#pragma once
// The streaming compact JSON writer. Text goes into a buffer that is handed to
// the sink whenever it fills (or straight into a caller's string); no record is
// first assembled as a whole. No white space is ever written. Strings are
// escaped by one table: `"` and `\` with a backslash, 0x08 0x09 0x0A 0x0C 0x0D
// as \b \t \n \f \r, other bytes below 0x20 as \u00XX (lowercase hex), every
// other ASCII byte unchanged; UTF-8 sequences pass unchanged and each maximal
// invalid subpart is written as U+FFFD (counted by `replaced_invalid_utf8`). Floating numbers use the shortest text
// that reads back to the same double, with ".0" on whole numbers; NaN and infinities, which JSON cannot hold, are
// written as null.
//
// Commas are placed by the writer: after `key()` the next value follows the
// colon; between values and members it inserts ",".
//
// The first sink failure is latched: later output is dropped and `finish()`
// returns that failure. A writer is used by one thread at a time.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "json/number.hpp"

namespace zorbek::json {

// Where written bytes go. `write` either takes all the bytes or fails.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual std::expected<void, std::error_code> write(std::string_view bytes) = 0;
};

// A sink over an open file descriptor (not owned); retries short writes and EINTR.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<void, std::error_code> write(std::string_view bytes) override;

 private:
  int fd_;
};

class Writer {
 public:
  // Appends to `out`; never fails.
  explicit Writer(std::string& out);
  // Buffers up to `buffer_size` bytes before handing them to `sink`.
  explicit Writer(Sink& sink, std::size_t buffer_size = 64 * 1024);
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() = default;  // unflushed bytes of a sink writer are dropped: call finish()

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  // An object member's key; the next call writes its value.
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void string(std::string_view s);
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void u128(UInt128 v);
  void i128(Int128 v);
  void f64(double v);
  void number(const Number& n);
  // Already-valid compact JSON text, written as one value.
  void raw(std::string_view json_text);
  // Already-valid compact JSON text of one or more values joined by ","
  // (a run of array items), written in place as that many values; not empty.
  // A sink writer hands text of a buffer's size or more to the sink straight
  // after its buffered bytes, without copying it into the buffer.
  void raw_values(std::string_view json_text);

  // How many invalid UTF-8 subparts were written as U+FFFD so far.
  [[nodiscard]] std::uint64_t replaced_invalid_utf8() const noexcept { return replaced_; }

  // Hands buffered bytes to the sink; returns the first sink failure.
  std::expected<void, std::error_code> finish();

 private:
  void comma() {
    if (need_comma_) {
      put(',');
    }
  }
  void put(char c) { out_->push_back(c); }
  void put(std::string_view s) { out_->append(s); }
  void after_value() {
    need_comma_ = true;
    if (sink_ != nullptr && out_->size() >= limit_) [[unlikely]] {
      drain();
    }
  }
  void escaped(std::string_view s);
  void drain();

  std::string own_;
  std::string* out_;
  Sink* sink_ = nullptr;
  std::size_t limit_ = 0;
  bool need_comma_ = false;
  std::uint64_t replaced_ = 0;
  std::error_code failure_;
};

}  // namespace zorbek::json
