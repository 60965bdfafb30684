/*
 * Collects written bytes until a limit set by one of the two factories is hit: a number of writes
 * or a budget of bytes. A refused write adds nothing to the text.
 */
#include "support/string_sink.hpp"

namespace zorbek::testing {

StringSink StringSink::failing_from_write(std::size_t n, std::error_code error) {
  StringSink sink;
  sink.fail_from_write_ = n;
  sink.error_ = error;
  return sink;
}

StringSink StringSink::failing_past_bytes(std::size_t budget, std::error_code error) {
  StringSink sink;
  sink.byte_budget_ = budget;
  sink.error_ = error;
  return sink;
}

std::expected<void, std::error_code> StringSink::write(std::string_view bytes) {
  // Counted before the check, so with n = 2 the first write passes and the second is refused.
  ++writes_;
  if ((fail_from_write_ != 0 && writes_ >= fail_from_write_) || bytes.size() > byte_budget_) {
    return std::unexpected(error_);
  }
  // The largest size_t means no budget and is never reduced. With a budget of 5, writes of 3, 4
  // and 2 bytes are accepted, refused and accepted.
  if (byte_budget_ != static_cast<std::size_t>(-1)) {
    byte_budget_ -= bytes.size();
  }
  text.append(bytes);
  return {};
}

}  // namespace zorbek::testing
