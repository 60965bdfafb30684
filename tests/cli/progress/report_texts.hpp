#pragma once
// The report pieces of the core's reader tests, and a line reader over a
// string for the JSON Lines reader.

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>

#include "../../core/report/report_texts.hpp"
#include "cli/progress/read_jsonl.hpp"

namespace zorbek::cli::progress::testing {

using namespace core::report::testing;

// Hands out the lines of `text`; fails the read of line `fail_at` (0-based)
// when set.
class StringLineReader final : public ReportLineReader {
 public:
  explicit StringLineReader(std::string text, std::optional<std::size_t> fail_at = std::nullopt)
      : text_(std::move(text)), fail_at_(fail_at) {}

  platform::IoResult<bool> read_line(std::string& line) override {
    if (fail_at_ && lines_ == *fail_at_) {
      return std::unexpected(platform::IoError::os(EIO));
    }
    if (pos_ >= text_.size()) {
      return false;
    }
    std::size_t end = text_.find('\n', pos_);
    end = end == std::string::npos ? text_.size() : end + 1;
    line.append(text_, pos_, end - pos_);
    pos_ = end;
    ++lines_;
    return true;
  }
  [[nodiscard]] bool at_end() const { return pos_ >= text_.size(); }

 private:
  std::string text_;
  std::optional<std::size_t> fail_at_;
  std::size_t pos_ = 0;
  std::size_t lines_ = 0;
};

}  // namespace zorbek::cli::progress::testing
