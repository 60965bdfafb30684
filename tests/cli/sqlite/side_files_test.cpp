#include "cli/sqlite/side_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "special_files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::sqlite {
namespace {

using testing::k_special_kinds;
using testing::make_special;
using testing::special_problem;

constexpr SideFileLimit k_limit{4096};

// Every kind of file that is not a regular one within the limit is refused,
// named, without being opened; an absent side file or a regular one within
// the limit passes. The first refusal of the three side files is the one
// reported, in the order "-journal", "-wal", "-shm".
TEST(SideFilesTest, OnlyAbsentOrBoundedRegularSideFilesPass) {
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    for (const auto kind : k_special_kinds) {
      const std::string name = std::string(suffix) + " " + special_problem(kind, k_limit.bytes);
      SCOPED_TRACE(name);
      zorbek::testing::TempDir dir;
      const std::string database = (dir.path() / "s.db").string();
      if (!make_special(database + suffix, kind, k_limit.bytes)) {
        continue;  // not makeable here (a device node without the right to make one)
      }
      auto checked = check_side_files(platform::real_sys(), database, k_limit);
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error().text(), database + suffix + " " + special_problem(kind, k_limit.bytes));
      EXPECT_EQ(checked.error().error_number, 0);
    }
  }
  zorbek::testing::TempDir dir;
  const std::string database = (dir.path() / "s.db").string();
  EXPECT_TRUE(check_side_files(platform::real_sys(), database, k_limit));
  dir.write("s.db-wal", std::string(k_limit.bytes, 'w'));
  dir.write("s.db-journal", "");
  EXPECT_TRUE(check_side_files(platform::real_sys(), database, k_limit));
  dir.write("s.db-shm", std::string(k_limit.bytes + 1, 's'));
  auto checked = check_side_files(platform::real_sys(), database, k_limit);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().path, database + "-shm");
}

}  // namespace
}  // namespace zorbek::cli::sqlite
