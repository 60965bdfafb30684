#pragma once
// A fresh temporary directory per test, removed (permissions restored first)
// when the object goes away. Tests never touch anything outside it.

#include <filesystem>
#include <string>
#include <string_view>

namespace zorbek::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to `relative` under the directory, creating parents.
  std::filesystem::path write(std::string_view relative, std::string_view contents) const;
  [[nodiscard]] std::string read(std::string_view relative) const;

 private:
  std::filesystem::path path_;
};

}  // namespace zorbek::testing
