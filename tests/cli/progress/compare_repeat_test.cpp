/*
 * Checks how an input is recognised as a repeat of an earlier one: by the key of its path, or by
 * an equal digest confirmed against the bytes on disk. The fixture holds the index and the list of
 * paths that successive lookups share, and an answer carries the kind of repeat and the position
 * of the earlier input. A path is looked up first and appended afterwards, so that the position
 * passed in is the one it will take.
 */
#include "cli/progress/compare_repeat.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorbek::cli::progress {
namespace {

using zorbek::testing::TempDir;

// Repeated slashes, an inner "." and a trailing slash make no difference to the key, but a leading
// "." does: "./a.json" differs from "a.json" and equals ".//a.json".
TEST(PathRepeatKey, SamePathIsJudgedComponentByComponentWithSlashOnly) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  };
  const std::vector<Case> cases = {
      {"dir/r.json", "dir//r.json", true}, {"dir/r.json", "dir/./r.json", true}, {"dir/r.json", "dir/r.json/", true},
      {"a.json", "./a.json", false},       {"/tmp/a.json", "tmp/a.json", false}, {"dir/r.json", "dir\\r.json", false},
      {"dir/R.json", "dir/r.json", false}, {"./a.json", ".//a.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + std::string(c.b));
    EXPECT_EQ(path_repeat_key(c.a) == path_repeat_key(c.b), c.same);
  }
}

class FindRepeatedInput : public ::testing::Test {
 protected:
  // Records one input as the command would and returns the answer.
  InputRepeat add(const std::string& path) {
    std::string bytes;
    if (std::filesystem::exists(path)) {
      // Inputs are full paths, while the directory is read by names relative to it.
      bytes = dir_.read(std::filesystem::path(path).lexically_relative(dir_.path()).string());
    }
    // The path is not in the list yet, so its size is this input's position: 0 for the first, 1
    // for the second.
    const InputRepeat answer =
        find_repeated_input(platform::real_sys(), index_, path, util::sha256(bytes), paths_, paths_.size());
    paths_.push_back(path);
    return answer;
  }
  std::string file(std::string_view name, std::string_view contents) { return dir_.write(name, contents).string(); }

  TempDir dir_;
  RepeatIndex index_;
  std::vector<std::string> paths_;
};

TEST_F(FindRepeatedInput, TheSamePathPointsAtItsFirstOccurrenceWithoutReadingIt) {
  const std::string a = file("a.json", "one");
  EXPECT_EQ(add(a), InputRepeat{});
  // The new contents have another digest, so only the path can still give the repeat.
  dir_.write("a.json", "changed since");
  EXPECT_EQ(add(a), (InputRepeat{RepeatKind::same_path, 0}));
  EXPECT_EQ(add(a), (InputRepeat{RepeatKind::same_path, 0}));
}

TEST_F(FindRepeatedInput, CopiesAreConfirmedByTheirBytesAndTheEarliestWins) {
  const std::string big(20000, 'x');  // more than two comparison chunks
  const std::string a = file("a.json", big);
  const std::string b = file("b.json", big);
  const std::string c = file("c.json", big);
  EXPECT_EQ(add(a), InputRepeat{});
  EXPECT_EQ(add(b), (InputRepeat{RepeatKind::identical_bytes, 0}));
  // b is an equal copy at position 1, yet the answer stays at 0.
  EXPECT_EQ(add(c), (InputRepeat{RepeatKind::identical_bytes, 0}));
}

TEST_F(FindRepeatedInput, EqualDigestsWithoutEqualBytesOnDiskAreNoRepeat) {
  const std::string a = file("a.json", "same");
  const std::string b = file("b.json", "same");
  EXPECT_EQ(add(a), InputRepeat{});
  // Rewritten after its load: the digest still matches, the bytes do not.
  const util::Digest32 loaded = util::sha256("same");
  dir_.write("b.json", "different");
  EXPECT_EQ(find_repeated_input(platform::real_sys(), index_, b, loaded, paths_, 1), InputRepeat{});
}

TEST_F(FindRepeatedInput, AnEarlierFileThatIsGoneOrALinkIsPassedOver) {
  const std::string a = file("a.json", "same");
  const std::string b = file("b.json", "same");
  const std::string link = (dir_.path() / "link.json").string();
  ASSERT_EQ(::symlink(b.c_str(), link.c_str()), 0);
  EXPECT_EQ(add(a), InputRepeat{});
  // a was recorded by add, but its bytes can no longer be compared.
  std::filesystem::remove(a);
  EXPECT_EQ(find_repeated_input(platform::real_sys(), index_, b, util::sha256("same"), paths_, 1), InputRepeat{});
  // A direct call does not append its path as add does, so b goes in by hand and the link takes
  // position 2.
  paths_.push_back(b);
  // A link is not a regular file here, even to a copy.
  EXPECT_EQ(find_repeated_input(platform::real_sys(), index_, link, util::sha256("same"), paths_, 2), InputRepeat{});
}

TEST(OpenRegularFile, OnlyARegularFileIsOpened) {
  TempDir dir;
  const std::string file = dir.write("r.json", "{}").string();
  const std::string fifo = (dir.path() / "fifo").string();
  // Nobody writes to this fifo, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto opened = open_regular_file(platform::real_sys(), file);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->has_value());
  for (const std::string& other : {dir.path().string(), fifo}) {
    SCOPED_TRACE(other);
    auto refused = open_regular_file(platform::real_sys(), other);
    ASSERT_TRUE(refused);
    // A path of the wrong kind is a success without a value; a failed open, as for the missing
    // path below, is an error.
    EXPECT_FALSE(refused->has_value());
  }
  EXPECT_FALSE(open_regular_file(platform::real_sys(), (dir.path() / "missing").string()));
}

}  // namespace
}  // namespace zorbek::cli::progress
