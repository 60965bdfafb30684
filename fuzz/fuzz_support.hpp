#pragma once
// What the fuzz targets share: the input as text, a scratch file of this
// process for the readers that take a path, the split of one input into two,
// and a sink that drops what it is given.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "json/writer.hpp"

namespace zorbek::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return size == 0 ? std::string_view() : std::string_view(reinterpret_cast<const char*>(data), size);
}

// A file in $TMPDIR (or /tmp) named after the process and `name`, written
// anew for every input. Its companions (names that begin with its own, with
// or without a leading dot) are removed with `clear`.
class ScratchFile {
 public:
  explicit ScratchFile(std::string_view name);
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  ~ScratchFile();

  [[nodiscard]] const std::string& path() const { return path_; }
  // Removes the file and its companions.
  void clear() const;
  // Replaces the file's content with `bytes` (after `clear`).
  void write(std::string_view bytes) const;

 private:
  std::string directory_;
  std::string name_;
  std::string path_;
};

// The input before and after its first line that is exactly "----"; all of
// it and nothing when there is no such line.
[[nodiscard]] std::pair<std::string_view, std::string_view> split_two(std::string_view input);

class NullSink final : public json::Sink {
 public:
  std::expected<void, std::error_code> write(std::string_view) override { return {}; }
};

// Ends the process as a fault the fuzzer reports, with `what` on standard error.
[[noreturn]] void fault(std::string_view what);

}  // namespace zorbek::fuzz
