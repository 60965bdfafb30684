/*
 * Makes one change at a time in a watched temporary folder and checks which of three answers
 * drain() gives: quiet, changed or new_directory. Each row gets its own folder and its own signal,
 * so no change carries over. The folder is filled first, then watched, then changed, then drained
 * twice.
 */
#include "platform/watch/change_signal.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "support/temp_dir.hpp"

namespace zorbek::platform {
namespace {

namespace fs = std::filesystem;

TEST(ChangeSignal, ADrainTellsAFolderMadeOrMovedInFromOtherChanges) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> change;
    SignalDrain drained;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, SignalDrain::quiet},
      {"a file read", [](const fs::path& at) { std::ifstream(at / "file").get(); }, SignalDrain::quiet},
      {"a file written", [](const fs::path& at) { std::ofstream(at / "file") << "more"; }, SignalDrain::changed},
      {"a file made", [](const fs::path& at) { std::ofstream(at / "made") << "x"; }, SignalDrain::changed},
      {"a mode changed", [](const fs::path& at) { fs::permissions(at / "file", fs::perms(0600)); },
       SignalDrain::changed},
      {"a folder removed", [](const fs::path& at) { fs::remove(at / "sub"); }, SignalDrain::changed},
      {"a folder made", [](const fs::path& at) { fs::create_directory(at / "made"); }, SignalDrain::new_directory},
      {"a folder moved in", [](const fs::path& at) { fs::rename(at / "sub", at / "renamed"); },
       SignalDrain::new_directory},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    dir.write("file", "bytes");
    // Made before the watch starts; otherwise this new folder would itself be drained as
    // new_directory.
    fs::create_directory(dir.path() / "sub");
    auto signal = ChangeSignal::open(std::make_shared<WatchBudget>(4));
    ASSERT_TRUE(signal.has_value());
    const UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat status {};
    ASSERT_EQ(::fstat(fd.get(), &status), 0);
    // The watch takes the folder's device and inode numbers beside its descriptor, so fstat must
    // come first.
    ASSERT_TRUE(signal->watch(fd.get(), status.st_dev, status.st_ino));
    c.change(dir.path());
    EXPECT_EQ(signal->drain(), c.drained);
    // The first drain took the change with it, so a second one has nothing to tell.
    EXPECT_EQ(signal->drain(), SignalDrain::quiet);
  }
}

}  // namespace
}  // namespace zorbek::platform
