/*
 * Checks that HashingFileReader hashes the same bytes it hands to its caller, using real temporary
 * files. One test reads a file to its end through the real system interface; the other puts errors
 * in front of single reads and looks at the result and the digest as it goes.
 */
#include "cli/run/hashing_reader.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "platform/fd/unique_fd.hpp"
#include "support/faulty_sys.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::run {
namespace {

class HashingFileReaderTest : public ::testing::Test {
 protected:
  platform::UniqueFd open_file(const std::string& contents) {
    const auto path = dir_.write("artifact.bin", contents);
    return platform::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  }
  zorbek::testing::TempDir dir_;
};

TEST_F(HashingFileReaderTest, DigestsExactlyTheBytesHandedOut) {
  std::string contents(10'000, 'x');
  // 10,004 bytes against a 4,096-byte buffer: two full reads and one of 1,812, so a partly filled
  // buffer is hashed too.
  contents += "tail";
  const platform::UniqueFd fd = open_file(contents);
  ASSERT_TRUE(fd.valid());
  HashingFileReader reader(platform::real_sys(), fd.get());
  std::array<std::uint8_t, 4096> buffer{};
  std::string seen;
  while (true) {
    const auto count = reader.read(buffer);
    ASSERT_TRUE(count.has_value());
    if (*count == 0) {
      break;
    }
    seen.append(reinterpret_cast<const char*>(buffer.data()), *count);
  }
  EXPECT_EQ(seen, contents);
  EXPECT_EQ(reader.hasher().finalize_hex(), util::blake3_hex(contents));
}

TEST_F(HashingFileReaderTest, BrokenPipeEndsTheFileOtherErrorsPassThrough) {
  const platform::UniqueFd fd = open_file("abcdef");
  ASSERT_TRUE(fd.valid());
  zorbek::testing::FaultySys sys;
  HashingFileReader reader(sys, fd.get());
  std::array<std::uint8_t, 3> buffer{};
  ASSERT_EQ(reader.read(buffer), std::size_t{3});

  // The failed calls take nothing from the file, so its offset stays at 3 and the last read below
  // still gets "def".
  sys.fail_nth(platform::SysCall::Read, 1, EPIPE);
  EXPECT_EQ(reader.read(buffer), std::size_t{0});
  EXPECT_EQ(reader.hasher().finalize_hex(), util::blake3_hex("abc")) << "the digest is left as it was";

  sys.fail_nth(platform::SysCall::Read, 1, EIO);
  const auto failed = reader.read(buffer);
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().is_os(EIO));

  // The fault hits the first try alone, so the retry reaches the real file.
  sys.fail_nth(platform::SysCall::Read, 1, EINTR);
  EXPECT_EQ(reader.read(buffer), std::size_t{3}) << "an interrupted read is retried";
  EXPECT_EQ(reader.hasher().finalize_hex(), util::blake3_hex("abcdef"));
}

}  // namespace
}  // namespace zorbek::cli::run
