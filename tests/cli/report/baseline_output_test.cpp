// The warnings that carry a failed baseline's output into the report.

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "cli/report/baseline_output.hpp"

namespace zorbek::cli::report {
namespace {

namespace fs = std::filesystem;

// Serves both as the token in the expected messages and, with ".bin" added, as the name of the
// spool file.
constexpr std::string_view k_token = "5b1c0f4e-0a9e-4b4f-8f0d-2c1e9d8a7b6c";

// Stands in for the report sink. It refuses a warning once it holds fail_at of them, so fail_at =
// 2 keeps two and turns away the third.
struct Recorder {
  std::vector<core::report::Diagnostic> warnings;
  std::optional<std::size_t> fail_at;
  bool deliver(core::report::Diagnostic warning) {
    if (fail_at && warnings.size() == *fail_at) {
      return false;
    }
    warnings.push_back(std::move(warning));
    return true;
  }
};

// The reader's warnings handed on one at a time, as the run shell does: a
// warning that is not delivered ends the step.
void report_baseline_output(std::string run_id, Recorder& r, const fs::path& dir, core::OutputSpoolRef spool) {
  BaselineOutputReader reader(std::move(run_id), dir, std::move(spool));
  while (std::optional<core::report::Diagnostic> warning = reader.next()) {
    // Returning here drops the reader with its remaining chunks unread, and the refused warning is
    // not tried again.
    if (!r.deliver(std::move(*warning))) {
      return;
    }
  }
}

// The reference points into this object's own temp, which is declared first so that it exists when
// dir is bound to it.
struct Spool {
  zorbek::testing::TempDir temp;
  const fs::path& dir = temp.path();
  void write(std::string_view bytes) const { temp.write(std::string(k_token) + ".bin", bytes); }
};

// The consumed count is in input bytes and can differ from the length of the text, because one bad
// byte becomes the three-byte replacement character U+FFFD.
TEST(BaselineOutput, DecodingKeepsAnUnfinishedSequenceForTheNextReadUnlessLast) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool last;
    std::string_view text;
    std::size_t consumed;
  };
  // The byte c3 opens a two-byte character: with more input to come it is left over (2 of 3 bytes
  // consumed), but at the end it is replaced and all 3 are consumed. The pair e2 82 before "z"
  // gives a single replacement, not two. The literals around ff are split because a hex escape
  // would otherwise take in the following "b" as another digit.
  const Case cases[] = {
      {"plain", "abc", false, "abc", 3},
      {"split two-byte character", "ab\xc3", false, "ab", 2},
      {"split character at the end", "ab\xc3", true, "ab\xEF\xBF\xBD", 3},
      {"invalid byte in the middle",
       "a\xff"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b",
       3},
      {"maximal subpart of a bad three-byte form", "\xe2\x82z", false, "\xEF\xBF\xBDz", 3},
      {"only an unfinished start", "\xf0\x9f", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LossyText d = baseline_output_decode_lossy(c.bytes, c.last);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.consumed, c.consumed);
  }
}

// The 16383 filler bytes put the two-byte character across the 16384-byte chunk boundary. The
// first chunk must stop at 16383 and the next must start there, so the character arrives whole and
// the offsets still join up.
TEST(BaselineOutput, ChunksFollowEachOtherAndASplitCharacterMovesWhole) {
  Spool spool;
  std::string bytes(16383, 'x');
  bytes += "\xc3\xa9tail";
  spool.write(bytes);
  Recorder r;
  report_baseline_output("run", r, spool.dir, {std::string(k_token), bytes.size(), bytes.size()});
  ASSERT_EQ(r.warnings.size(), 3U);
  EXPECT_EQ(r.warnings[0].message,
            fmt::format("captured baseline stdout/stderr token={} retained={} observed={} truncated=false "
                        "encoding=utf-8-lossy",
                        k_token, bytes.size(), bytes.size()));
  EXPECT_EQ(r.warnings[1].message, fmt::format("baseline token={} offset=0:\n{}", k_token, std::string(16383, 'x')));
  EXPECT_EQ(r.warnings[2].message, fmt::format("baseline token={} offset=16383:\n\xc3\xa9tail", k_token));
  for (const auto& w : r.warnings) {
    EXPECT_EQ(w.level, "warning");
    EXPECT_EQ(w.code, "baseline.output");
    EXPECT_EQ(w.header.sequence, k_no_effect);
    EXPECT_EQ(w.header.run_id, "run");
  }
}

// Whole message lists are compared, so an extra, missing or reordered warning fails the case too.
TEST(BaselineOutput, ProblemsBecomeReadWarningsAndEndTheStep) {
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> file;
    std::uint64_t retained, observed;
    std::vector<std::string> messages;  // after the header, if any
  };
  // Truncated is true here because 20 retained bytes are fewer than the 100 observed; the cases
  // with equal counts expect false.
  const std::string header20 = fmt::format(
      "captured baseline stdout/stderr token={} retained=20 observed=100 truncated=true encoding=utf-8-lossy", k_token);
  // A bad token or a missing file is reported without the header. The short file gets its header
  // and its text first, then the shortfall: 20 retained less 10 present leaves 10 missing. In the
  // last case the 4 retained bytes end inside a character, so e2 82 is decoded as final input and
  // replaced.
  const std::vector<Case> cases = {
      {"token that is no UUID", "../x", std::nullopt, 0, 0, {"invalid output spool token: ../x"}},
      {"missing file", std::string(k_token), std::nullopt, 1, 1, {"No such file or directory"}},
      {"short file",
       std::string(k_token),
       "0123456789",
       20,
       100,
       {header20, fmt::format("baseline token={} offset=0:\n0123456789", k_token),
        "baseline spool ended with 10 retained bytes missing"}},
      {"nothing retained",
       std::string(k_token),
       "",
       0,
       0,
       {fmt::format("captured baseline stdout/stderr token={} retained=0 observed=0 truncated=false "
                    "encoding=utf-8-lossy",
                    k_token)}},
      {"unfinished sequence at the end",
       std::string(k_token),
       "ok\xe2\x82",
       4,
       4,
       {fmt::format("captured baseline stdout/stderr token={} retained=4 observed=4 truncated=false "
                    "encoding=utf-8-lossy",
                    k_token),
        fmt::format("baseline token={} offset=0:\nok\xEF\xBF\xBD", k_token)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Spool spool;
    // No file at all and an empty file are different cases: the first ends in a read error, the
    // second yields just the header.
    if (c.file) {
      spool.write(*c.file);
    }
    Recorder r;
    report_baseline_output("run", r, spool.dir, {c.token, c.retained, c.observed});
    std::vector<std::string> messages;
    for (const auto& w : r.warnings) {
      messages.push_back(w.message);
    }
    EXPECT_EQ(messages, c.messages);
  }
}

// The 40000 bytes make chunks of 16384, 16384 and 7232, so with the header the reader returns four
// warnings before it ends.
TEST(BaselineOutput, EachChunkIsReadOnlyWhenTheOneBeforeWasTaken) {
  Spool spool;
  spool.write(std::string(40000, 'z'));
  BaselineOutputReader reader("run", spool.dir, {std::string(k_token), 40000, 40000});
  ASSERT_TRUE(reader.next());  // the header
  ASSERT_TRUE(reader.next());  // the first 16384 bytes
  // What is still to come is read from the file as it is now.
  spool.write(std::string(40000, 'w'));
  const std::optional<core::report::Diagnostic> second = reader.next();
  ASSERT_TRUE(second);
  // Had the second chunk been read ahead, it would hold the old "z" bytes instead of "w".
  EXPECT_NE(second->message.find(fmt::format("offset=16384:\n{}", std::string(16384, 'w'))), std::string::npos);
  ASSERT_TRUE(reader.next());
  // Asked twice to show that a finished reader stays finished.
  EXPECT_FALSE(reader.next());
  EXPECT_FALSE(reader.next());
}

// The header and first chunk are taken and the second chunk is refused. Without the refusal there
// would be four warnings; the count of two also shows that nothing is added about the failure.
TEST(BaselineOutput, AFailedDeliveryEndsTheStepQuietly) {
  Spool spool;
  spool.write(std::string(40000, 'y'));
  Recorder r;
  r.fail_at = 2;
  report_baseline_output("run", r, spool.dir, {std::string(k_token), 40000, 40000});
  EXPECT_EQ(r.warnings.size(), 2U);
}

}  // namespace
}  // namespace zorbek::cli::report
