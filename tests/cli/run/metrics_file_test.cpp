/*
 * Checks how a run's metrics reach their file: finish_run_metrics builds the document from the
 * state, writes it to a temporary file in the destination's directory and renames that to the
 * final name. Problems come back as entries in PendingDiagnostics, so the tests look at both that
 * list and the directory. The fixture opens the directory and takes one worker through queued,
 * started and finished, in that order. FaultySys makes a chosen system call fail, and SwappingSys
 * changes the destination just before the rename. The last two tests cover the diagnostics for
 * runs whose metrics were not written.
 */
#include "cli/run/metrics_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "json/record.hpp"
#include "metrics_clock.hpp"
#include "special_entries.hpp"
#include "support/faulty_sys.hpp"
#include "support/temp_dir.hpp"

namespace zorbek::cli::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::k_start;

class MetricsFileTest : public ::testing::Test {
 protected:
  MetricsFileTest() {
    destination_.file_name = "metrics.json";
    destination_.path = (dir_.path() / "metrics.json").string();
    destination_.directory =
        std::make_shared<const platform::UniqueFd>(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(destination_.directory->valid());
    // One worker ran one counted process.
    EXPECT_TRUE(metrics_worker_queued(state_, 0, k_start));
    EXPECT_TRUE(metrics_worker_started(state_, 0, k_start + 1ms));
    // The true marks the process as counted, which fits the executed count of 1 that most calls
    // below pass after the 4 discovered.
    EXPECT_TRUE(metrics_worker_finished(state_, 0, true, k_start + 3ms));
  }

  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      out.push_back(entry.path().filename().string());
    }
    // A directory iterator gives its entries in no fixed order, so they are sorted before a test
    // compares them.
    std::sort(out.begin(), out.end());
    return out;
  }

  zorbek::testing::TempDir dir_;
  MetricsDestination destination_;
  RunMetricsState state_ = run_metrics_state_new("run-1", k_start);
};

TEST_F(MetricsFileTest, AFinishedRunReplacesTheDestinationWhole) {
  // Any part of the old text that survived would break the exact comparison below, so the file
  // must be replaced and not written over.
  dir_.write("metrics.json", "old contents that are longer than the new document ..................................");
  PendingDiagnostics diagnostics;
  finish_run_metrics(platform::real_sys(), destination_, state_, std::nullopt, 4, 1, diagnostics, k_start + 10ms);
  EXPECT_TRUE(diagnostics.empty()) << diagnostics.front().message;
  // Built from the same state, counts and instant as the call above, so the file must match it
  // byte for byte, plus the closing newline.
  const auto expected = build_run_metrics(state_, 4, 1, k_start + 10ms);
  ASSERT_TRUE(expected.has_value());
  EXPECT_EQ(dir_.read("metrics.json"), json::to_json(*expected) + "\n");
  EXPECT_EQ(names(), std::vector<std::string>{"metrics.json"}) << "no temporary file is left";
}

TEST_F(MetricsFileTest, NothingIsWrittenWhenTheRunCannotBeDescribed) {
  // A copy, because the other cases use state_ as it is. Worker 5 is queued here and never
  // finished, which leaves its process outstanding.
  RunMetricsState outstanding = state_;
  ASSERT_TRUE(metrics_worker_queued(outstanding, 5, k_start));
  struct Case {
    const char* name;
    const RunMetricsState* state;
    std::optional<std::string> failure;
    std::uint64_t discovered, executed;
    std::string code, message_start;
  };
  // The last case claims 2 executed out of 0 discovered, counts that cannot go together, so the
  // document is refused. Messages are compared by their start, which leaves the rest of that one
  // open.
  const Case cases[] = {
      {"failed run", &state_, "baseline failed", 4, 1, "metrics.incomplete",
       "metrics output was not written because the run failed: baseline failed"},
      {"outstanding worker", &outstanding, std::nullopt, 4, 1, "metrics.state",
       "worker 5 still has an outstanding process"},
      {"invalid document", &state_, std::nullopt, 0, 2, "metrics.state", "metrics are invalid: "},
  };
  for (const Case& c : cases) {
    PendingDiagnostics diagnostics;
    finish_run_metrics(platform::real_sys(), destination_, *c.state, c.failure, c.discovered, c.executed, diagnostics,
                       k_start + 10ms);
    ASSERT_EQ(diagnostics.size(), 1u) << c.name;
    EXPECT_EQ(diagnostics[0].code, c.code) << c.name;
    EXPECT_TRUE(diagnostics[0].message.starts_with(c.message_start)) << c.name << ": " << diagnostics[0].message;
    // An empty directory rules out a temporary file as well as the destination.
    EXPECT_TRUE(names().empty()) << c.name;
  }
}

TEST_F(MetricsFileTest, WriteFailuresAreReportedAndLeaveTheDestinationAlone) {
  const std::string eio = platform::IoError::os(EIO).text();
  struct Case {
    platform::SysCall call;
    std::string message;
  };
  const Case cases[] = {
      {platform::SysCall::Open, "failed to create temporary metrics file in " + dir_.path().string() + ": " + eio},
      {platform::SysCall::Write, "failed to write temporary metrics file: " + eio},
      {platform::SysCall::Sync, "failed to sync temporary metrics file: " + eio},
      {platform::SysCall::Rename, "failed to persist metrics to " + destination_.path + ": " + eio},
  };
  for (const Case& c : cases) {
    zorbek::testing::FaultySys sys;
    // The first call of this kind fails with EIO, and each case has a fresh FaultySys so that the
    // count starts again. For the rename, EIO is reported as it is, while EINVAL in a later test
    // leads to a second try.
    sys.fail_nth(c.call, 1, EIO);
    PendingDiagnostics diagnostics;
    finish_run_metrics(sys, destination_, state_, std::nullopt, 4, 1, diagnostics, k_start + 10ms);
    EXPECT_EQ(diagnostics, (PendingDiagnostics{{"metrics.write", c.message}}));
    // No case starts with a destination, so a file found here would have been put there despite
    // the failure.
    EXPECT_FALSE(fs::exists(destination_.path));
  }
}

// The destination was checked while it did not exist; by the end of the run
// something that is not a regular file holds its name.
TEST_F(MetricsFileTest, ADestinationThatIsNotARegularFileIsNeverReplaced) {
  for (const testing::SpecialEntry& entry : testing::special_entries()) {
    SCOPED_TRACE(entry.word);
    fs::remove_all(dir_.path());
    fs::create_directory(dir_.path());
    // The old descriptor still refers to the directory that was just removed, so the new one at
    // the same path needs a descriptor of its own.
    destination_.directory =
        std::make_shared<const platform::UniqueFd>(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!testing::make_special_entry(destination_.path, entry.kind)) {
      ::testing::Test::RecordProperty("not_made", entry.word);
      continue;
    }
    // Taken before the call and compared after it, to show that the entry is still the same one.
    const testing::EntryStamp before = testing::entry_stamp(destination_.path);
    PendingDiagnostics diagnostics;
    finish_run_metrics(platform::real_sys(), destination_, state_, std::nullopt, 4, 1, diagnostics, k_start + 10ms);
    EXPECT_EQ(diagnostics,
              (PendingDiagnostics{{"metrics.write", "failed to persist metrics to " + destination_.path +
                                                        ": destination is a " + entry.word + ", not a regular file"}}));
    EXPECT_EQ(testing::entry_stamp(destination_.path), before);
    for (const std::string& name : names()) {
      EXPECT_FALSE(name.starts_with(".zorbek-metrics-")) << "temporary file left: " << name;
    }
  }
}

// Stands in for another process that puts a FIFO or a device at the
// destination's name just before the temporary file is renamed there.
class SwappingSys final : public platform::Sys {
 public:
  SwappingSys(std::string name, testing::SpecialKind kind, std::filesystem::path path)
      : name_(std::move(name)), kind_(kind), path_(std::move(path)) {}
  // The swap happens once, on the first rename whose new name is the destination, and the real
  // rename then meets the changed entry. swapped_ keeps later renames to that name, such as one
  // that puts the entry back, from starting another swap.
  int renameat2(int old_dir, const char* old_name, int new_dir, const char* new_name, unsigned flags) override {
    if (!swapped_ && name_ == new_name) {
      swapped_ = true;
      std::error_code ignored;
      fs::remove(path_, ignored);
      made_ = testing::make_special_entry(path_, kind_);
    }
    return platform::Sys::renameat2(old_dir, old_name, new_dir, new_name, flags);
  }
  // True once the entry was made at the destination. It stays false if no rename reached that name
  // or the entry could not be made, so the test reads it before it judges the result.
  bool made_ = false;

 private:
  std::string name_;
  testing::SpecialKind kind_;
  std::filesystem::path path_;
  bool swapped_ = false;
};

TEST_F(MetricsFileTest, AnEntrySwappedInAtTheLastInstantIsPutBack) {
  // The two rounds cover a destination that already holds a regular file and one whose name is
  // still free when the run ends.
  for (const bool existed : {true, false}) {
    for (const testing::SpecialKind kind : {testing::SpecialKind::CharacterDevice, testing::SpecialKind::Fifo,
                                            testing::SpecialKind::Directory, testing::SpecialKind::DanglingLink}) {
      SCOPED_TRACE(::testing::Message() << "existed " << existed << ", kind " << static_cast<int>(kind));
      fs::remove_all(dir_.path());
      fs::create_directory(dir_.path());
      destination_.directory =
          std::make_shared<const platform::UniqueFd>(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (existed) {
        dir_.write("metrics.json", "old\n");
      }
      SwappingSys sys(destination_.file_name, kind, destination_.path);
      PendingDiagnostics diagnostics;
      finish_run_metrics(sys, destination_, state_, std::nullopt, 4, 1, diagnostics, k_start + 10ms);
      // Without the swapped-in entry there is nothing to put back, so the round ends here.
      if (!sys.made_) {
        EXPECT_EQ(kind, testing::SpecialKind::CharacterDevice) << "only a device node may need a privilege";
        continue;
      }
      ASSERT_EQ(diagnostics.size(), 1u);
      EXPECT_EQ(diagnostics[0].code, "metrics.write");
      EXPECT_TRUE(diagnostics[0].message.starts_with("failed to persist metrics to " + destination_.path + ": "))
          << diagnostics[0].message;
      struct stat st {};
      // lstat looks at the entry itself. stat would follow the dangling link and fail, though the
      // link is just what should hold the name.
      ASSERT_EQ(::lstat(destination_.path.c_str(), &st), 0);
      EXPECT_FALSE(S_ISREG(st.st_mode)) << "the swapped-in entry holds the name";
      for (const std::string& name : names()) {
        EXPECT_FALSE(name.starts_with(".zorbek-metrics-")) << "temporary file left: " << name;
      }
    }
  }
}

// Without an exchanging or a non-replacing rename the file system still
// gets the document, by a plain rename right after a fresh look.
TEST_F(MetricsFileTest, AFileSystemWithoutExchangeStillGetsTheDocument) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "replacing a file" : "a new file");
    // Clears the document that the first round left. On the first pass there is no such file, and
    // fs::remove then just returns false.
    fs::remove(destination_.path);
    if (existed) {
      dir_.write("metrics.json", "old\n");
    }
    zorbek::testing::FaultySys sys;
    // renameat2 answers EINVAL when the file system does not support the flags it was given. Only
    // the first rename fails, so the plain one that follows goes through and no diagnostic is
    // left.
    sys.fail_nth(platform::SysCall::Rename, 1, EINVAL);
    PendingDiagnostics diagnostics;
    finish_run_metrics(sys, destination_, state_, std::nullopt, 4, 1, diagnostics, k_start + 10ms);
    EXPECT_TRUE(diagnostics.empty()) << diagnostics.front().message;
    const auto expected = build_run_metrics(state_, 4, 1, k_start + 10ms);
    ASSERT_TRUE(expected.has_value());
    EXPECT_EQ(dir_.read("metrics.json"), json::to_json(*expected) + "\n");
    EXPECT_EQ(names(), std::vector<std::string>{"metrics.json"});
  }
}

// Without a failure the run did not fail (it exits with its report's code):
// what kept the metrics back is its final cleanup, still running.
TEST(MetricsIncompleteDiagnostic, NamesTheReason) {
  // The entry that is already there must stay first: each call appends and clears nothing.
  PendingDiagnostics diagnostics{{"earlier", "kept"}};
  metrics_incomplete_diagnostic(run_metrics_state_new("r", k_start), std::nullopt, diagnostics);
  // Here a failure is given and no state. The failure's text goes into the message, after "the run
  // failed: ".
  metrics_incomplete_diagnostic(std::nullopt, "total timeout", diagnostics);
  EXPECT_EQ(diagnostics,
            (PendingDiagnostics{
                {"earlier", "kept"},
                {"metrics.incomplete",
                 "metrics output was not written because the run's final cleanup was still running when its "
                 "shutdown budget ended"},
                {"metrics.incomplete", "metrics output was not written because the run failed: total timeout"}}));
}

// Both messages share the code metrics.incomplete. Without a failure the text speaks of the
// unchecked destination; with one, the failure is named instead and the destination is not
// mentioned.
TEST(MetricsUncheckedDiagnostic, SaysTheDestinationWasNeverChecked) {
  PendingDiagnostics diagnostics;
  metrics_unchecked_diagnostic(std::nullopt, diagnostics);
  metrics_unchecked_diagnostic("run.finalization.failed: boom", diagnostics);
  EXPECT_EQ(
      diagnostics,
      (PendingDiagnostics{{"metrics.incomplete",
                           "metrics output was not written because the run ended before its metrics destination "
                           "was checked"},
                          {"metrics.incomplete",
                           "metrics output was not written because the run failed: run.finalization.failed: boom"}}));
}

}  // namespace
}  // namespace zorbek::cli::run
