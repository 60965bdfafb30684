/*
 * Moves whole files between disk and memory in binary mode, so line ends and NUL bytes come back
 * as they were written.
 */
#include "support/files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace zorbek::testing {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  // Passing an error code keeps a directory that cannot be made from throwing here.
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace zorbek::testing
