/*
 * Drives the input reader over real files, pipes and fifos, and over a system layer that counts
 * calls and injects failures. A reader is opened on a path, gives its first nonblank line, then
 * the remaining bytes, and last the digest of all it has read. That order matters, since the
 * digest is compared with one taken over the whole text.
 */
#include "cli/progress/load_input.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/faulty_sys.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::progress {
namespace {

using zorbek::testing::TempDir;

// The out parameters receive what follows the first line and the digest. The checks are EXPECT
// because ASSERT returns without a value and so cannot be used in a function that returns a
// string.
std::string first_line_of(const std::string& path, std::string& rest, util::Digest32& digest) {
  auto reader = ReportInputReader::open(platform::real_sys(), path);
  EXPECT_TRUE(reader) << reader.error().text();
  std::string line;
  auto read = read_nonblank_line(path, *reader, line);
  EXPECT_TRUE(read);
  EXPECT_TRUE(reader->read_to_end(rest));
  // Taken after read_to_end, so that the bytes behind the first line are part of it.
  digest = reader->finish_digest();
  return line;
}

TEST(ReportInputReader, BlankLinesBeforeTheFirstEventArePassedOverAndEveryByteIsHashed) {
  struct Case {
    const char* name;
    std::string text;
    std::string first;
    std::string rest;
  };
  // Three buffers long, so that the line cannot be found within a single fill.
  const std::string long_line(3 * k_input_buffer_size, 'x');
  // The first line keeps its line feed when it has one. Spaces, tabs and carriage returns count as
  // blank, and a text of blank lines alone gives an empty first line.
  const std::vector<Case> cases = {
      {"plain", "{\"kind\":1}\n{}\n", "{\"kind\":1}\n", "{}\n"},
      {"blank lines first", "\n \t\r\n\n{\"a\":1}\nrest", "{\"a\":1}\n", "rest"},
      {"no final line feed", "  \n{}", "{}", ""},
      {"only blank lines", " \n\r\n", "", ""},
      {"empty", "", "", ""},
      {"a line longer than the buffer", "\n" + long_line + "\nend\n", long_line + "\n", "end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.write("r.json", c.text).string();
    std::string rest;
    util::Digest32 digest{};
    EXPECT_EQ(first_line_of(path, rest, digest), c.first);
    EXPECT_EQ(rest, c.rest);
    // The digest covers the blank lines too, although no output carries them.
    EXPECT_EQ(digest, util::sha256(c.text));
  }
}

TEST(ReportInputReader, APipeIsReadLikeAFile) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  const std::string text = "\n{\"kind\":\"run_started\"}\n{}\n";
  // The text is short enough for the pipe to hold it, so writing it all before anyone reads does
  // not block. The write end is then closed, or the reader would wait for more instead of seeing
  // the end.
  ASSERT_EQ(::write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(ends[1]);
  // What a shell's process substitution hands over: a /dev/fd name.
  const std::string path = "/dev/fd/" + std::to_string(ends[0]);
  std::string rest;
  util::Digest32 digest{};
  EXPECT_EQ(first_line_of(path, rest, digest), "{\"kind\":\"run_started\"}\n");
  EXPECT_EQ(rest, "{}\n");
  EXPECT_EQ(digest, util::sha256(text));
  ::close(ends[0]);
}

// A blocking open would wait here for a writer; a read from a fifo that has none reports the end
// of the file.
TEST(ReportInputReader, AFifoWithoutWriterOpensAtOnceAndReadsAsEmpty) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string rest;
  util::Digest32 digest{};
  EXPECT_EQ(first_line_of(fifo, rest, digest), "");
  EXPECT_EQ(digest, util::sha256(""));
}

TEST(ReportInputReader, WhatIsNeitherAFileNorAPipeIsRefusedBeforeAnyRead) {
  TempDir dir;
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {dir.path().string(), "is a directory, not a regular file or pipe"},
      {"/dev/null", "is a character device, not a regular file or pipe"},
      {(dir.path() / "missing.json").string(), "No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    zorbek::testing::FaultySys sys;
    auto reader = ReportInputReader::open(sys, c.path);
    ASSERT_FALSE(reader);
    EXPECT_EQ(reader.error().text(), c.text);
    // The refusal rests on the kind of file, not on its contents: /dev/null would otherwise read
    // like an empty file.
    EXPECT_EQ(sys.calls(platform::SysCall::Read), 0U);
  }
}

TEST(ReportInputReader, AReadFailureIsTheIoErrorOfThePath) {
  TempDir dir;
  const std::string path = dir.write("r.json", "\n\n{}\n").string();
  zorbek::testing::FaultySys sys;
  auto reader = ReportInputReader::open(sys, path);
  ASSERT_TRUE(reader);
  // Armed after the open, so the failure hits the first read that fetches the line.
  sys.fail_nth(platform::SysCall::Read, 1, EIO);
  std::string line;
  // The name given here is the one in the message; the reader itself was opened on the full path.
  auto read = read_nonblank_line("r.json", *reader, line);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "could not read progress report r.json: Input/output error (os error 5)");
}

}  // namespace
}  // namespace zorbek::cli::progress
