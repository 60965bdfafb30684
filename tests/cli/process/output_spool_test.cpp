// The spool keeps the newest bytes in a file ring and rewrites them in order.

#include "cli/process/output_spool.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace zorbek::cli::process {
namespace {

namespace fs = std::filesystem;

// Pushes chunks into a spool with a byte limit, finishes it, and compares the file and the
// returned reference with what was pushed. Output within the limit is kept whole; beyond it the
// newest bytes stay, behind a truncation marker where the limit has room for one. Push reports
// nothing itself, so a failure shows up only in the result of finish. The later tests cover memory
// use, the paths built from tokens and the removal of a finished file.
const std::string k_marker(k_truncation_marker);

std::string numbered(std::size_t count) {
  std::string text;
  // Adds one digit per turn, so the byte at offset n is n % 10 and numbered(40).substr(36) is
  // "6789". A lost or shifted byte therefore shows in the comparison.
  for (std::size_t i = 0; text.size() < count; ++i) {
    text += std::to_string(i % 10);
  }
  text.resize(count);
  return text;
}

TEST(OutputSpoolTest, RetainedContentForEachLimit) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::vector<std::string> chunks;
    std::string content;
  };
  const std::string forty = numbered(40);
  // The marker counts against the limit and is 35 bytes long. With limit 40 and 41 bytes pushed, 5
  // bytes are left for output: "6789" and "x". Limit 36 leaves one byte, and at 35 the marker is
  // dropped so that the newest 35 bytes fit.
  const Case cases[] = {
      {"nothing written", 16, {}, ""},
      {"exactly the limit", 10, {"01234", "56789"}, "0123456789"},
      {"one byte over the limit", 40, {forty, "x"}, k_marker + forty.substr(36) + "x"},
      {"limit 36 keeps the marker and the last byte", 36, {forty, "yz"}, k_marker + "z"},
      {"limit 35 keeps only bytes", 35, {forty}, forty.substr(5)},
      {"limit 0 keeps nothing", 0, {forty, "abc"}, ""},
      {"one chunk longer than the limit", 8, {"abcdefghijkl"}, "efghijkl"},
      {"chunks crossing the ring's end keep their order", 8, {"abcde", "fghij", "klm"}, "fghijklm"},
      {"both pipes interleave whole chunks", 64, {"out1\n", "err1\n", "out2\n"}, "out1\nerr1\nout2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto path = (dir.path() / "t.bin").string();
    OutputSpool spool(path, "t", c.limit);
    std::uint64_t total = 0;
    for (const auto& chunk : c.chunks) {
      spool.push(chunk);
      total += chunk.size();
    }
    auto ref = spool.finish();
    ASSERT_TRUE(ref) << io_failure_text(ref.error());
    // The reference holds the token, the bytes retained and the bytes observed. Retained is the
    // file's size with the marker included: limit 40 with 41 bytes pushed gives 40 and 41.
    EXPECT_EQ(*ref, (core::OutputSpoolRef{"t", std::min(total, c.limit), total}));
    EXPECT_EQ(dir.read("t.bin"), c.content);
    EXPECT_FALSE(fs::exists(dir.path() / "t.finalizing"));
  }
}

TEST(OutputSpoolTest, FailuresAreReportedAndCountingGoesOn) {
  testing::TempDir dir;
  // The parent directory does not exist, yet construction and push go through; the error waits for
  // finish, while observed() still counts the 3 bytes.
  OutputSpool missing((dir.path() / "absent" / "t.bin").string(), "t", 16);
  missing.push("abc");
  EXPECT_EQ(missing.observed(), 3u);
  auto failed = missing.finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().error_number, ENOENT);

  // A finalizing file left behind stops the rewrite and is not deleted.
  dir.write("u.finalizing", "old");
  // Eight bytes against a limit of 4 overrun the ring, so finish has to rewrite the file and meets
  // the leftover.
  OutputSpool spool((dir.path() / "u.bin").string(), "u", 4);
  spool.push("abcdefgh");
  auto blocked = spool.finish();
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().error_number, EEXIST);
  EXPECT_EQ(dir.read("u.finalizing"), "old");
}

TEST(OutputSpoolTest, LargeOutputStaysWithinTheLimitOnDiskAndInMemory) {
  testing::TempDir dir;
  constexpr std::uint64_t k_limit = 1u << 20;
  OutputSpool spool((dir.path() / "big.bin").string(), "big", k_limit);
  std::string chunk = numbered(8192);
  // On Linux ru_maxrss is the process's peak in KiB, so the bound of 16 * 1024 at the end means 16
  // MiB.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  constexpr int k_chunks = 8192;  // 64 MiB in 8 KiB reads, as the pipe readers deliver it
  for (int i = 0; i < k_chunks; ++i) {
    // Gives neighbouring chunks different first bytes, so a spool ending one chunk early fails the
    // ends_with check. The last turn, i = 8191, writes 'b', since 8191 % 26 is 1.
    chunk[0] = static_cast<char>('a' + i % 26);
    spool.push(chunk);
  }
  std::string last = chunk;
  auto ref = spool.finish();
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->observed, std::uint64_t{8192} * k_chunks);
  EXPECT_EQ(ref->retained, k_limit);
  EXPECT_EQ(fs::file_size(dir.path() / "big.bin"), k_limit);
  auto content = dir.read("big.bin");
  EXPECT_TRUE(content.starts_with(k_marker));
  EXPECT_TRUE(content.ends_with(last));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  // The peak resident size may not grow by anything near the 64 MiB seen.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 16 * 1024);
}

TEST(OutputSpoolTest, SpoolPathsOfTokens) {
  // Four spellings of a UUID are accepted, and each goes into the file name exactly as written,
  // with no change of case or punctuation.
  for (const char* token :
       {"0b8e7f5e-3c1a-4d2b-9f00-1234567890ab", "0B8E7F5E3C1A4D2B9F001234567890AB",
        "{0b8e7f5e-3c1a-4d2b-9f00-1234567890ab}", "urn:uuid:0b8e7f5e-3c1a-4d2b-9f00-1234567890ab"}) {
    auto path = spool_path_for_token(core::EffectId{3}, "/r/process", token);
    ASSERT_TRUE(path) << token;
    EXPECT_EQ(*path, std::string("/r/process/") + token + ".bin");
  }
  // Joined to the directory, this token would name a path outside it, so it is refused with an
  // error that carries the caller's effect id.
  auto refused = spool_path_for_token(core::EffectId{3}, "/r/process", "../etc");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            core::effect_failed_other(core::EffectId{3}, "process.output.token", "invalid output spool token: ../etc"));
}

TEST(OutputSpoolTest, RemovingAFinishedSpool) {
  testing::TempDir dir;
  OutputSpool spool((dir.path() / "t.bin").string(), "t", 16);
  spool.push("kept until removed");
  ASSERT_TRUE(spool.finish());
  // An empty optional means success here; a value is the failure.
  EXPECT_EQ(remove_spool_file((dir.path() / "t.bin").string()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "t.bin"));
  // Gone already, or never there: what the removal wanted.
  EXPECT_EQ(remove_spool_file((dir.path() / "t.bin").string()), std::nullopt);
  EXPECT_EQ(remove_spool_file((dir.path() / "absent" / "t.bin").string()), std::nullopt);
  // Only a file goes: a directory under the name stays and is reported.
  fs::create_directory(dir.path() / "d.bin");
  auto refused = remove_spool_file((dir.path() / "d.bin").string());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->error_number, EISDIR);
  EXPECT_TRUE(fs::is_directory(dir.path() / "d.bin"));
}

}  // namespace
}  // namespace zorbek::cli::process
