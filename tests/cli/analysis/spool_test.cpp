/*
 * Exercises the candidate spool from creation to damage: records go in through a writer, finishing
 * the writer yields a CandidateSpool with a path and a count, and a cursor then walks the file
 * record by record. The helpers build one fixed candidate that varies in sequence and symbol, so
 * an expected record can be rebuilt from its number. Sequences start at 1 and run without gaps.
 * Finishing consumes the writer, so tests that need its path copy it first. The damage tests
 * rewrite the finished file in place and read it through the old handle.
 */
#include "cli/analysis/spool.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::analysis {
namespace {

using zorbek::testing::read_file;
using zorbek::testing::TempDir;

namespace fs = std::filesystem;
using Error = CandidateSpoolError;

core::MutationCandidate candidate(std::uint64_t sequence, std::optional<std::string> symbol = "f") {
  return core::MutationCandidate{
      .id = "m1_" + std::string(64, 'a'),
      .sequence = sequence,
      .path = "pkg/mod.py",
      .span = {10, 2},
      .original = "==",
      .replacement = "!=",
      .operator_name = "compare_eq_ne",
      .line = 3,
      .column = 7,
      .symbol = std::move(symbol),
      .file_hash = std::string(64, 'b'),
  };
}

CandidateSpoolWriter new_writer(const TempDir& dir, std::uint64_t limit) {
  return candidate_spool_create(limit, dir.path().string()).value();
}

// Appends sequences 1 to count under a limit of 100, so a larger count would make the appends past
// 100 fail.
CandidateSpool spool_of(const TempDir& dir, std::uint64_t count) {
  auto writer = new_writer(dir, 100);
  for (std::uint64_t i = 1; i <= count; ++i) {
    EXPECT_TRUE(candidate_spool_append(writer, candidate(i)));
  }
  return candidate_spool_finish(std::move(writer)).value();
}

TEST(CandidateSpoolError, Texts) {
  // The record limit is spelled out in its text but not carried in the error, so a changed limit
  // means changing that row.
  const std::pair<Error, std::string_view> cases[] = {
      {{Error::CandidateLimit{3}}, "candidate limit 3 exceeded"},
      {{Error::SequenceMismatch{4, 5}}, "candidate sequence mismatch: expected 4, got 5"},
      {{Error::RecordTooLarge{}}, "candidate spool record exceeds 2097152 bytes"},
      {{Error::InvalidOffset{7}}, "invalid candidate spool offset 7"},
      {{Error::EndedEarly{3, 2}}, "candidate spool ended before all records: expected 3, got 2"},
      {{Error::Io{"No space left on device"}}, "candidate spool I/O failed: No space left on device"},
      {{Error::Corrupt{"EOF while parsing a value at line 1 column 5"}},
       "candidate spool record is corrupt: EOF while parsing a value at line 1 column 5"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(candidate_spool_error_text(error), text);
  }
}

TEST(CandidateSpool, WritesOneCompactLinePerRecordPrivatelyAndKeepsItWhenFinished) {
  TempDir dir;
  auto writer = new_writer(dir, 5);
  const std::string path = writer.path();
  EXPECT_EQ(fs::path(path).parent_path(), dir.path());
  EXPECT_EQ(fs::path(path).filename().string().substr(0, 4), ".tmp");
  // Four characters of ".tmp" plus six more make ten.
  EXPECT_EQ(fs::path(path).filename().string().size(), 10u);
  struct stat st {};
  // The mode is read before the first append, so the file has to be private from its creation and
  // not just once it is finished.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(candidate_spool_append(writer, candidate(1)));
  ASSERT_TRUE(candidate_spool_append(writer, candidate(2, std::nullopt)));
  const CandidateSpool spool = candidate_spool_finish(std::move(writer)).value();
  EXPECT_EQ(spool.text, path);
  EXPECT_EQ(spool.candidates, 2u);
  // The two expected lines differ in sequence and symbol alone, so the shared pieces are built
  // once and joined around those two fields.
  const std::string m = "\"id\":\"m1_" + std::string(64, 'a') + "\"";
  const std::string tail =
      ",\"path\":\"pkg/mod.py\",\"span\":{\"start\":10,\"length\":2},\"original\":\"==\","
      "\"replacement\":\"!=\",\"operator\":\"compare_eq_ne\",\"line\":3,\"column\":7,";
  const std::string hash = ",\"file_hash\":\"" + std::string(64, 'b') + "\"}\n";
  // The comparison is byte for byte: it fixes the key order, the absence of spaces and a line feed
  // after the last record too. A missing symbol is written as null, not left out.
  EXPECT_EQ(read_file(path), "{" + m + ",\"sequence\":1" + tail + "\"symbol\":\"f\"" + hash + "{" + m +
                                 ",\"sequence\":2" + tail + "\"symbol\":null" + hash);
}

TEST(CandidateSpool, AnUnfinishedWriterDeletesItsFileAndItsPrivateDirectory) {
  TempDir dir;
  std::string named;
  {
    auto writer = new_writer(dir, 2);
    named = writer.path();
    ASSERT_TRUE(candidate_spool_append(writer, candidate(1)));
    CandidateSpoolWriter moved = std::move(writer);  // the moved-from end deletes nothing
    // Both writers are destroyed at the closing brace, so the file must still be there now and
    // gone right after it.
    EXPECT_TRUE(fs::exists(named));
  }
  EXPECT_FALSE(fs::exists(named));

  ::setenv("TMPDIR", dir.path().c_str(), 1);
  std::string own;
  {
    // Without a directory the writer makes one of its own directly under TMPDIR, open to the owner
    // alone, and removes it together with the file.
    auto writer = candidate_spool_create(2, std::nullopt).value();
    own = writer.path();
    const fs::path parent = fs::path(own).parent_path();
    EXPECT_EQ(parent.parent_path(), dir.path());
    struct stat st {};
    ASSERT_EQ(::stat(parent.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  ::unsetenv("TMPDIR");
  EXPECT_FALSE(fs::exists(fs::path(own).parent_path()));
}

TEST(CandidateSpool, AppendRefusals) {
  TempDir dir;
  // A limit of zero is refused before anything is created, which is why the directory is still
  // empty afterwards.
  EXPECT_EQ(candidate_spool_create(0, dir.path().string()).error(), (Error{Error::CandidateLimit{0}}));
  EXPECT_TRUE(fs::is_empty(dir.path()));

  auto writer = new_writer(dir, 2);
  ASSERT_TRUE(candidate_spool_append(writer, candidate(1)));
  // A refused append leaves the writer usable: after 5 is turned down, it still expects 2 and
  // accepts it next.
  EXPECT_EQ(candidate_spool_append(writer, candidate(5)).error(), (Error{Error::SequenceMismatch{2, 5}}));
  ASSERT_TRUE(candidate_spool_append(writer, candidate(2)));
  // Sequence 3 is the right next number, so the limit of 2 is the sole reason for this refusal.
  EXPECT_EQ(candidate_spool_append(writer, candidate(3)).error(), (Error{Error::CandidateLimit{2}}));
  EXPECT_EQ(writer.record_count(), 2u);
  const std::string path = writer.path();
  std::ignore = candidate_spool_finish(std::move(writer)).value();
  const std::string bytes = read_file(path);
  // One line feed per record, so a count of 2 shows that the refused appends left no line behind.
  EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), 2);
}

TEST(CandidateSpool, RecordSizeLimitIsTheLineWithItsLineFeed) {
  core::MutationCandidate c = candidate(1);
  // The base size already includes the line feed. Each added 'x' is one byte in JSON with no
  // escaping, so adding the limit minus the base lands exactly on the limit, and one more goes
  // over.
  const std::uint64_t base = candidate_spool_record_size(c).value();
  c.replacement.append(k_spool_record_limit - base, 'x');  // a line of exactly the limit
  EXPECT_EQ(candidate_spool_record_size(c).value(), k_spool_record_limit);
  c.replacement.push_back('x');
  EXPECT_EQ(candidate_spool_record_size(c).error(), (Error{Error::RecordTooLarge{}}));

  TempDir dir;
  auto writer = new_writer(dir, 3);
  // The sequence is right and the limit of 3 is not reached, so size alone causes the refusal, and
  // the record is not counted.
  EXPECT_EQ(candidate_spool_append(writer, c).error(), (Error{Error::RecordTooLarge{}}));
  EXPECT_EQ(writer.record_count(), 0u);
}

TEST(CandidateSpool, CreationInAMissingDirectoryIsAnIoError) {
  TempDir dir;
  const auto error = candidate_spool_create(1, (dir.path() / "missing").string()).error();
  EXPECT_EQ(candidate_spool_error_text(error), "candidate spool I/O failed: No such file or directory");
}

TEST(CandidateSpool, ReadsRecordsByCursorAndReportsDamage) {
  TempDir dir;
  const CandidateSpool spool = spool_of(dir, 3);
  CandidateSpoolCursor cursor;
  std::vector<std::uint64_t> offsets;
  for (std::uint64_t i = 1; i <= 3; ++i) {
    // Keeps the start of each record, so that offsets[0] to offsets[2] can place the damaged
    // cursors further down.
    offsets.push_back(cursor.offset);
    auto loaded = candidate_spool_read_at(spool, cursor).value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->candidate, candidate(i));
    EXPECT_EQ(loaded->next.sequence, i + 1);
    cursor = loaded->next;
  }
  // After three of three records the cursor stands at sequence 4 and at the end of the file, which
  // is a normal end and not an error.
  EXPECT_EQ(candidate_spool_read_at(spool, cursor).value(), std::nullopt);
  EXPECT_EQ(cursor.offset, fs::file_size(spool.text));

  struct Case {
    const char* name;
    CandidateSpool spool;
    CandidateSpoolCursor cursor;
    Error expected;
  };
  const std::uint64_t end = cursor.offset;
  // Each row breaks one agreement between count, cursor and file. The byte at offsets[1] - 3 is
  // still in the first line, so it is no record start. At offsets[1] lies record 2, so a cursor
  // asking for 3 reports expected 3, got 2. With a count of 4 but three records, the end reports
  // expected 4, got 3.
  const Case cases[] = {
      {"sequence zero", spool, {0, 0}, {Error::SequenceMismatch{1, 0}}},
      {"offset inside a line", spool, {offsets[1] - 3, 2}, {Error::InvalidOffset{offsets[1] - 3}}},
      {"offset past the end", spool, {end + 1, 4}, {Error::InvalidOffset{end + 1}}},
      {"record in the wrong place", spool, {offsets[1], 3}, {Error::SequenceMismatch{3, 2}}},
      {"fewer records than counted", {spool.text, 4}, {end, 4}, {Error::EndedEarly{4, 3}}},
      {"more records than counted", {spool.text, 2}, {end, 4}, {Error::SequenceMismatch{2, 3}}},
      {"cursor beyond the count", {spool.text, 2}, {offsets[2], 3}, {Error::SequenceMismatch{2, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(candidate_spool_read_at(c.spool, c.cursor).error(), c.expected);
  }
}

TEST(CandidateSpool, ReadsAnEmptySpoolAndRefusesCutOrCorruptLines) {
  TempDir dir;
  auto empty = candidate_spool_finish(new_writer(dir, 1)).value();
  // With a count of zero the first read is already the normal end.
  EXPECT_EQ(candidate_spool_read_at(empty, {}).value(), std::nullopt);

  const CandidateSpool spool = spool_of(dir, 2);
  std::string bytes = read_file(spool.text);
  // The second record starts one past the first line feed. The streams that rewrite the file are
  // temporaries, closed at the end of their statement, so the bytes are on disk before the next
  // read.
  const std::uint64_t second = bytes.find('\n') + 1;
  { std::ofstream(spool.text, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() - 1); }
  // Just the final line feed is missing. The JSON itself is complete, yet a line without its end
  // does not count, so one record of two is reported.
  EXPECT_EQ(candidate_spool_read_at(spool, {second, 2}).error(), (Error{Error::EndedEarly{2, 1}}));
  { std::ofstream(spool.text, std::ios::binary | std::ios::trunc) << bytes.substr(0, second) << "{\"id\":\n"; }
  // The damaged line has six characters before its line feed, and the parser's message reports the
  // end at column 7.
  EXPECT_EQ(candidate_spool_error_text(candidate_spool_read_at(spool, {second, 2}).error()),
            "candidate spool record is corrupt: EOF while parsing a value at line 1 column 7");
}

}  // namespace
}  // namespace zorbek::cli::analysis
