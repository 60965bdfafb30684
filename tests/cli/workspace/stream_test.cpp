#include "cli/workspace/stream.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "support/faulty_sys.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::workspace {
namespace {

using zorbek::testing::write_file;

namespace fs = std::filesystem;

// Two chunks and a tail, so a copy takes several kernel calls.
std::string content() {
  std::string bytes(2 * k_copy_chunk_bytes + 1'234, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>('a' + i % 23);
  }
  return bytes;
}

struct CopyCase {
  const char* name;
  std::uint64_t fault_at;  // n-th write-kind call that fails; 0 for none
  int error;
  std::uint64_t recorded_size;  // what the manifest says; the file holds content()
  bool succeeds;
};

// A worker file copy: kernel copies where the kernel can, the user-space
// loop where it says it cannot, every byte charged once, and a failed
// write naming the file with the allowance given back for what was not
// written.
TEST(WorkerFileCopy, CopiesEveryByteAndChargesWhatItWrites) {
  const std::string bytes = content();
  const std::uint64_t whole = bytes.size();
  const CopyCase cases[] = {
      {"kernel copy", 0, 0, whole, true},
      {"no kernel copy between these files", 1, EXDEV, whole, true},
      {"kernel copy not supported", 1, EOPNOTSUPP, whole, true},
      {"kernel refuses after the first chunk", 2, EINVAL, whole, true},
      {"recorded size shorter than the file", 0, 0, 10, true},
      {"recorded size longer than the file", 0, 0, whole + 5'000, true},
      {"disk full at the first chunk", 1, ENOSPC, whole, false},
      {"disk full at the second chunk", 2, ENOSPC, whole, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir snapshot;
    testing::TempDir worker_dir;
    snapshot.write("pkg/mod.py", bytes);
    zorbek::testing::FaultySys sys;
    fs::create_directory(worker_dir.path() / "pkg");
    const platform::UniqueFd target(::open((worker_dir.path() / "pkg").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(target.valid());
    const platform::UniqueFd source(::open((snapshot.path() / "pkg").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(source.valid());
    CopyAllowance allowance;
    allowance.allowance = 10 * whole;
    allowance.used = 7;  // another worker's bytes
    std::uint64_t counter = 0;
    if (c.fault_at != 0) {
      sys.fail_nth(platform::SysCall::Write, c.fault_at, c.error);
    }
    auto copied =
        copy_snapshot_file_between(platform::real_sys(), source.get(), sys, target.get(), "mod.py",
                                   ManifestEntry{"pkg/mod.py", c.recorded_size, {}}, 0750, allowance, counter);
    EXPECT_EQ(allowance.used.load(), 7 + counter);
    if (!c.succeeds) {
      ASSERT_FALSE(copied.has_value());
      const auto* io = std::get_if<WorkspaceError::Io>(&copied.error().value);
      ASSERT_NE(io, nullptr) << workspace_error_debug(copied.error());
      EXPECT_EQ(io->operation, "copy worker file");
      EXPECT_EQ(io->path, "pkg/mod.py");
      EXPECT_LT(counter, whole);
      continue;
    }
    ASSERT_TRUE(copied.has_value()) << workspace_error_debug(copied.error());
    EXPECT_EQ(worker_dir.read("pkg/mod.py"), bytes);
    EXPECT_EQ(counter, whole);
    struct stat st {};
    ASSERT_EQ(::lstat((worker_dir.path() / "pkg/mod.py").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750U);
  }
}

// A restore writes over a worker file of its own in place and cuts it to
// the snapshot's length; what it may not write through is replaced.
TEST(WorkerFileCopy, RestoreLeavesTheSnapshotBytesWhateverStoodThere) {
  const std::string bytes = content();
  struct Case {
    const char* name;
    void (*plant)(const fs::path& at);
  };
  const Case cases[] = {
      {"longer file", [](const fs::path& at) { write_file(at, std::string(300'000, 'z')); }},
      {"shorter file", [](const fs::path& at) { write_file(at, "x"); }},
      {"file without owner permissions",
       [](const fs::path& at) {
         write_file(at, "secret");
         fs::permissions(at, fs::perms::none);
       }},
      {"directory tree",
       [](const fs::path& at) {
         fs::create_directories(at / "inner");
         write_file(at / "inner/f", "f");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir snapshot;
    testing::TempDir worker_dir;
    snapshot.write("mod.py", bytes);
    c.plant(worker_dir.path() / "mod.py");
    auto worker = open_worker_root(worker_dir.path().string());
    ASSERT_TRUE(worker.has_value());
    const platform::UniqueFd source(::open((snapshot.path() / "mod.py").c_str(), O_RDONLY | O_CLOEXEC));
    WorkerParentCursor cursor(*worker, true);
    auto restored = restore_worker_entry(cursor, "mod.py", source.get(), bytes.size(), 0444);
    ASSERT_TRUE(restored.has_value()) << workspace_error_debug(restored.error());
    EXPECT_EQ(worker_dir.read("mod.py"), bytes);
    struct stat st {};
    ASSERT_EQ(::lstat((worker_dir.path() / "mod.py").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444U);
    EXPECT_EQ(st.st_nlink, 1U);
    auto same = verify_restored_file(cursor, "mod.py", source.get(),
                                     ManifestEntry{"mod.py", bytes.size(), util::blake3(bytes)}, 0444);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(*same);
  }
}

}  // namespace
}  // namespace zorbek::cli::workspace
