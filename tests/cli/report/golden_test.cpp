// The three formats of one fixed run, byte for byte against the files in
// golden/. Set ZORBEK_UPDATE_GOLDEN=1 to rewrite them after a deliberate
// change (and read the diff).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

#include "json/value.hpp"
#include "report_fixture.hpp"
#include "support/files.hpp"
#include "util/utf8.hpp"

namespace zorbek::cli::report {
namespace {

using zorbek::testing::read_file;

namespace fs = std::filesystem;
using testing::write_all_events;

using TempDir = zorbek::testing::TempDir;

// In update mode the file is rewritten first and then compared with what was just written, so that
// run checks little beyond the write itself. The variable only has to be set; its value is not
// looked at.
void expect_golden(const std::string& name, const std::string& actual) {
  const fs::path file = fs::path(ZORBEK_REPORT_TEST_DATA) / "golden" / name;
  if (std::getenv("ZORBEK_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before it is read below. Binary mode keeps the bytes as they are.
    std::ofstream(file, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, read_file(file)) << name;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line feed and yields no extra empty line for a final one, so "a\nb\n" gives
  // two lines.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

TEST(GoldenReport, JsonLinesGivesOneReadableLinePerEventAndDiagnosticsOnStandardError) {
  TempDir dir;
  auto written = write_all_events(core::OutputFormat::jsonl, testing::fixed_run_events(), dir.path().string());
  expect_golden("report.jsonl", written.out);
  expect_golden("report.jsonl.stderr", written.diagnostics);
  // Joining the two texts is sound because the report ends in a line feed; otherwise its last line
  // would run into the first diagnostic.
  for (const std::string& line : lines_of(written.out + written.diagnostics)) {
    EXPECT_TRUE(util::is_valid_utf8(line));
    EXPECT_TRUE(json::parse_document(line).has_value()) << line;
  }
}

TEST(GoldenReport, JsonDocumentIsOneReadableLineAndLeavesNoSpool) {
  TempDir dir;
  auto written = write_all_events(core::OutputFormat::json, testing::fixed_run_events(), dir.path().string());
  expect_golden("report.json", written.out);
  expect_golden("report.json.stderr", written.diagnostics);
  EXPECT_EQ(lines_of(written.out).size(), 1U);
  EXPECT_TRUE(json::parse_document(written.out).has_value());
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(GoldenReport, HumanTextEscapesEveryControlAndInvisibleCharacter) {
  TempDir dir;
  auto written = write_all_events(core::OutputFormat::human, testing::fixed_run_events(), dir.path().string());
  expect_golden("report.txt", written.out);
  expect_golden("report.txt.stderr", written.diagnostics);
  for (char c : written.out + written.diagnostics) {
    // Where char is signed, bytes from 0x80 up would be negative and fail the range check,
    // although they are valid parts of UTF-8 sequences.
    const auto b = static_cast<unsigned char>(c);
    EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7F)) << static_cast<int>(b);
  }
  EXPECT_TRUE(util::is_valid_utf8(written.out));
  // These bytes are RIGHT-TO-LEFT OVERRIDE, which the fixture puts into one replacement text. The
  // byte check above lets them through, so they need a check of their own.
  EXPECT_EQ(written.out.find("\xe2\x80\xae"), std::string::npos);
}

}  // namespace
}  // namespace zorbek::cli::report
