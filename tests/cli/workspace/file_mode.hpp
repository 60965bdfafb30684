#pragma once
// The permission bits the workspace suites compare after a copy or a reset.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

namespace zorbek::testing {

// The mode bits of `path` itself, a link not followed; a path that cannot be
// read fails the test.
inline mode_t mode_of(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

}  // namespace zorbek::testing
