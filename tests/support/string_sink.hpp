#pragma once
// A json::Sink that keeps what it accepts, for tests of writers and commands.
// Told to, it refuses writes the way a full disk or a closed pipe does.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "json/writer.hpp"

namespace zorbek::testing {

class StringSink final : public json::Sink {
 public:
  // Accepts every write.
  StringSink() = default;
  // Refuses the `n`-th write (1-based) and every later one with `error`; with
  // `n` 0, none.
  [[nodiscard]] static StringSink failing_from_write(
      std::size_t n, std::error_code error = std::make_error_code(std::errc::no_space_on_device));
  // Accepts writes while they fit in `budget` bytes in all; refuses each that
  // does not with `error`.
  [[nodiscard]] static StringSink failing_past_bytes(
      std::size_t budget, std::error_code error = std::make_error_code(std::errc::broken_pipe));

  std::expected<void, std::error_code> write(std::string_view bytes) override;

  // Every accepted byte, in order.
  std::string text;

 private:
  std::size_t writes_ = 0;
  std::size_t fail_from_write_ = 0;  // 0: never
  std::size_t byte_budget_ = static_cast<std::size_t>(-1);
  std::error_code error_;
};

}  // namespace zorbek::testing
