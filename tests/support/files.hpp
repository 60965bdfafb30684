#pragma once
// Whole-file reads and writes for tests. They report nothing: a test checks the
// bytes it gets back, and a missing file reads as empty.

#include <filesystem>
#include <string>
#include <string_view>

namespace zorbek::testing {

// The bytes of the file at `path`; empty when it cannot be read.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// Replaces the file at `path` with `bytes`, creating missing parent directories.
void write_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace zorbek::testing
