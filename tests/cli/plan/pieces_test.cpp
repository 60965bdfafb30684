// The plan's steps in pieces give what they give on one thread. A real
// project of several modules with many candidates (files of very uneven
// size, one with none, so pieces straddle files and the last piece of each
// step is short) is analysed once; its plan is then built and written on one
// thread, with pieces on the blocking pool, and with the pieces taken in
// reverse order on one thread. The manifests and their text must be equal;
// failing sinks must keep to a prefix of the text; manifests broken in two
// places must give the one-thread checks' first error; and sources that
// cannot be read must name the same file.

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/entry/piece_runner.hpp"
#include "cli/plan/pipeline.hpp"
#include "cli/target/git/runner.hpp"
#include "plan_inputs.hpp"
#include "support/string_sink.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::plan {
namespace {

using zorbek::testing::StringSink;
using zorbek::testing::TempDir;

// `functions` small functions, each with some ten candidates.
std::string module_text(int functions) {
  std::string text;
  for (int i = 0; i < functions; ++i) {
    text += fmt::format(
        "def f{0}(a, b):\n"
        "    if a < b and a != {0}:\n"
        "        return a + b * {0}\n"
        "    return a - b\n",
        i);
  }
  return text;
}

// Pieces one after another on this thread, the last first.
const core::PieceRunner k_backwards = [](std::size_t count, const core::Piece& piece) {
  for (std::size_t i = count; i-- > 0;) {
    piece(i);
  }
};

using Inputs = zorbek::testing::PlanInputs;

class PlanPiecesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    const int sizes[] = {2000, 1, 1200, 0, 400, 40};
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      dir_->write(fmt::format("pkg/m{}.py", i), module_text(sizes[i]));
    }
    runtime_ = entry::Runtime::create().value().release();
    inputs_ = new Inputs(prepare());
  }
  static void TearDownTestSuite() {
    delete inputs_;
    delete runtime_;
    delete dir_;
  }

  static Inputs prepare() {
    return zorbek::testing::plan_inputs({"zorbek", "plan", "--root", dir_->path().string(), "--source", "pkg",
                                         "--max-candidates", "1000000", "--", "python3"},
                                        target::git::GitContext{std::make_shared<target::git::SystemGitLauncher>()});
  }

  static PlanManifest build(const core::PieceRunner& pieces) {
    Inputs in = *inputs_;
    auto built =
        assemble_plan(std::move(in.config), in.targets, std::move(in.analysed.candidates),
                      std::move(in.analysed.diagnostics), in.analysed.truncated, std::move(in.sources), pieces);
    EXPECT_TRUE(built.has_value()) << built.error().display();
    return std::move(built->manifest);
  }

  static std::string text_of(const PlanManifest& manifest, const core::PieceRunner& pieces) {
    StringSink sink;
    EXPECT_TRUE(write_plan_manifest_line(sink, manifest, pieces).has_value());
    return sink.text;
  }

  static core::PieceRunner pool() { return entry::blocking_piece_runner(runtime_->handle()); }

  static inline TempDir* dir_ = nullptr;
  static inline entry::Runtime* runtime_ = nullptr;
  static inline Inputs* inputs_ = nullptr;
};

TEST_F(PlanPiecesTest, ManifestAndTextAreTheOneThreadOnesWhateverRunsThePieces) {
  const PlanManifest expected = build({});
  // Enough candidates for several pieces of every step and two batches of
  // the writer's buffers.
  ASSERT_GT(expected.candidates.size(), 33000U);
  const std::string expected_text = text_of(expected, {});
  for (const auto& [name, runner] : {std::pair{"pool", pool()}, std::pair{"backwards", k_backwards}}) {
    SCOPED_TRACE(name);
    const PlanManifest built = build(runner);
    EXPECT_TRUE(built == expected);
    EXPECT_TRUE(text_of(built, runner) == expected_text);
    EXPECT_TRUE(text_of(expected, runner) == expected_text);
  }
}

TEST_F(PlanPiecesTest, AFailingSinkKeepsAPrefixOfTheTextAndGivesItsError) {
  const PlanManifest manifest = build({});
  const std::string full = text_of(manifest, {});
  const auto error = std::make_error_code(std::errc::broken_pipe);
  for (const auto& [name, runner] : {std::pair{"pool", pool()}, std::pair{"backwards", k_backwards}}) {
    for (const std::size_t n : std::vector<std::size_t>{1, 2, 3, 10, 40}) {
      SCOPED_TRACE(fmt::format("{}, failing from write {}", name, n));
      auto sink = StringSink::failing_from_write(n, error);
      const auto written = write_plan_manifest_line(sink, manifest, runner);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), error);
      EXPECT_LT(sink.text.size(), full.size());
      EXPECT_TRUE(full.starts_with(sink.text));
    }
    for (const std::size_t budget : {std::size_t{0}, std::size_t{100}, full.size() / 2, full.size() - 1}) {
      SCOPED_TRACE(fmt::format("{}, a budget of {} bytes", name, budget));
      auto sink = StringSink::failing_past_bytes(budget, error);
      const auto written = write_plan_manifest_line(sink, manifest, runner);
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), error);
      EXPECT_TRUE(full.starts_with(sink.text));
    }
  }
}

TEST_F(PlanPiecesTest, ChecksInPiecesReportTheOneThreadFirstError) {
  const PlanManifest valid = build({});
  const std::size_t n = valid.candidates.size();
  ASSERT_GT(n, 33000U);
  using Break = std::function<void(std::vector<core::RankedPlanCandidate>&)>;
  struct Row {
    std::string name;
    Break apply;
  };
  // Each row breaks the list twice, the later fault in an earlier piece's
  // reach only if pieces ran in order.
  const Row rows[] = {
      {"rank and score in different pieces",
       [](auto& c) {
         c[20000].rank = 7;
         c[5000].score += 1;
       }},
      {"order broken twice",
       [](auto& c) {
         std::swap(c[30001], c[30002]);
         std::swap(c[9001], c[9002]);
         c[30001].rank = 30002;
         c[30002].rank = 30003;
         c[9001].rank = 9002;
         c[9002].rank = 9003;
       }},
      {"a sequence repeated", [](auto& c) { c[25000].candidate.sequence = c[100].candidate.sequence; }},
      {"a sequence past the count", [n](auto& c) { c[7].candidate.sequence = n + 5; }},
      {"a repeated id after a bad path",
       [](auto& c) {
         c[30000].candidate.id = c[2].candidate.id;
         c[9000].candidate.path = "../outside.py";
       }},
      {"a bad path after a repeated id",
       [](auto& c) {
         c[9000].candidate.id = c[31000].candidate.id;
         c[30000].candidate.path = "/abs.py";
       }},
      {"an invalid id", [](auto& c) { c[12345].candidate.id = "m1_zz"; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PlanManifest broken = valid;
    row.apply(broken.candidates);
    const auto expected = validate_plan_manifest(broken);
    ASSERT_FALSE(expected);
    for (const core::PieceRunner& runner : {pool(), k_backwards}) {
      const auto got = validate_plan_manifest(broken, runner);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), expected.error().display());
    }
  }
  for (const core::PieceRunner& runner : {pool(), k_backwards}) {
    EXPECT_TRUE(validate_plan_manifest(valid, runner));
  }
}

TEST_F(PlanPiecesTest, SourcesReadInPiecesNameTheFirstUnreadableFileInTargetOrder) {
  const std::string root = dir_->path().string();
  std::vector<target::ResolvedTarget> targets = inputs_->targets;
  // Many targets, so that the files are read in several pieces; two of them
  // missing, far apart.
  for (int i = 0; i < 40; ++i) {
    targets.push_back(target::ResolvedTarget{fmt::format("pkg/extra{}.py", i), {}, {}});
    dir_->write(fmt::format("pkg/extra{}.py", i), "x = 1\n");
  }
  const auto all = read_plan_sources(root, targets);
  ASSERT_TRUE(all);
  for (const core::PieceRunner& runner : {pool(), k_backwards}) {
    const auto got = read_plan_sources(root, targets, runner);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, *all);
  }
  targets.insert(targets.begin() + 40, target::ResolvedTarget{"pkg/gone_late.py", {}, {}});
  targets.insert(targets.begin() + 9, target::ResolvedTarget{"pkg/gone_early.py", {}, {}});
  const auto expected = read_plan_sources(root, targets);
  ASSERT_FALSE(expected);
  EXPECT_NE(expected.error().display().find("pkg/gone_early.py"), std::string::npos);
  for (const core::PieceRunner& runner : {pool(), k_backwards}) {
    const auto got = read_plan_sources(root, targets, runner);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), expected.error().display());
  }
}

}  // namespace
}  // namespace zorbek::cli::plan
