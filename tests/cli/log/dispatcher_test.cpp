/*
 * Follows log events from emit() through the filter and the layout into a line queue, and progress
 * calls into the live status. Pipeline makes a dispatcher current for one test and lets the test
 * drain the queue itself, so no writer thread is involved. The pipeline cases at the end use
 * start_diagnostics() instead, where a thread of its own writes the lines to an output.
 */
#include "cli/log/dispatcher.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/log/log.hpp"
#include "cli/log/pipeline.hpp"
#include "fakes.hpp"

namespace zorbek::cli::log {
namespace {

using testing::ManualClock;
using testing::RecordingOutput;

// A dispatcher made the process default for one test, with its queue's
// receiving end and the status it feeds.
struct Pipeline {
  // `on_terminal` chooses the layout and the progress layer together: text with the layer, JSON
  // without it. The filter is copied into a std::string because a string_view need not end in the
  // zero that a C string requires.
  explicit Pipeline(std::string_view filter, bool on_terminal)
      : queue(make_line_queue()),
        status(std::make_shared<LiveProgressSlot>()),
        clock(std::make_shared<ManualClock>()),
        scope(std::make_shared<Dispatcher>(DispatcherConfig{log_filter_from_env(std::string(filter).c_str()),
                                                            on_terminal ? Layout::Text : Layout::Json, on_terminal},
                                           queue.first, status, clock->reading())) {}

  // Drains without waiting, so a second call returns only what was sent since the first.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto line = queue.second.try_receive()) {
      out.push_back(*line);
    }
    return out;
  }

  // The order of the members matters: `scope` is built from the three before it, so it has to stay
  // last.
  std::pair<LineSender, LineReceiver> queue;
  std::shared_ptr<LiveProgressSlot> status;
  std::shared_ptr<ManualClock> clock;
  // Destroyed first, so the dispatcher stops being current while the queue, the status and the
  // clock still exist.
  ScopedDispatcher scope;
};

TEST(DispatcherTest, DefaultFilterOffTerminalWantsNothing) {
  Pipeline p("", false);
  for (Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    for (std::string_view target : {k_root_target, k_progress_target}) {
      EXPECT_FALSE(enabled(level, target)) << level_name(level) << " " << target;
    }
  }
  live_progress_stage("preparing run");
  emit_exit_events(0);
  EXPECT_TRUE(p.lines().empty());
  EXPECT_FALSE(p.status->snapshot()) << "no progress layer off a terminal";
}

TEST(DispatcherTest, ProgressLayerFeedsTheStatusWhateverTheFilter) {
  Pipeline p("off", true);
  // The filter is "off", yet the progress target stays enabled on a terminal, since the progress
  // layer does not ask the filter.
  EXPECT_TRUE(enabled(Level::Info, k_progress_target));
  EXPECT_FALSE(enabled(Level::Debug, k_root_target));
  live_progress_stage("preparing run");
  // The only time that passes in this test; it comes back as "elapsed 4s" in the final status
  // line.
  p.clock->advance(std::chrono::seconds(4));
  live_progress_update("testing mutants", 6);
  emit_exit_events(1);
  EXPECT_TRUE(p.lines().empty()) << "the log filter is off";
  auto status = p.status->snapshot();
  ASSERT_TRUE(status);
  // The exit event changes the stage but keeps the count of 6 and the start time, which is still
  // the clock's first reading and not that of the later update.
  EXPECT_EQ(*status, (LiveProgressStatus{"finished", std::chrono::steady_clock::time_point(), 6}));

  // After the exit event the last status line shows "finished".
  RecordingOutput out;
  // A fresh queue whose sender is released, with `stop` already set, so the writer loop returns on
  // this thread and does not wait for lines.
  auto [sender, receiver] = make_line_queue();
  sender.release();
  std::atomic<bool> stop{true};
  ASSERT_TRUE(diagnostics_writer_loop(out, receiver, stop, *p.status, {true, Layout::Text}, p.clock->reading()));
  EXPECT_EQ(out.writes, (std::vector<std::string>{"zorbek: finished | 6 completed | elapsed 4s\n"}));
}

TEST(DispatcherTest, ExitEventsAsJsonLines) {
  Pipeline p("debug", false);
  emit_exit_events(3);
  auto lines = p.lines();
  // One exit gives two events: an INFO on the progress target, marked as finished, and a DEBUG on
  // the root target. Off a terminal both come out as ordinary JSON lines.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(R"("level":"INFO","fields":{"message":"command finished","finished":true,"exit_code":3},)"
                          R"("target":"zorbek_cli::progress"})"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("level":"DEBUG","fields":{"message":"command completed","exit_code":3},)"
                          R"("target":"zorbek_cli"})"),
            std::string::npos)
      << lines[1];
}

TEST(DispatcherTest, TargetedDirectiveSelectsEvents) {
  // The first directive admits debug events of zorbek_cli::process, the bare "warn" covers the
  // other targets. Of the three events the debug one from zorbek_cli::plan is dropped, which
  // leaves two lines.
  Pipeline p("zorbek_cli::process=debug,warn", false);
  emit(Level::Debug, "zorbek_cli::process", Span(), "starting test process");
  emit(Level::Debug, "zorbek_cli::plan", Span(), "analysis completed");
  emit(Level::Warn, "zorbek_cli::plan", Span(), "warned");
  auto lines = p.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("starting test process"), std::string::npos);
  EXPECT_NE(lines[1].find("warned"), std::string::npos);
}

TEST(DispatcherTest, LineOfExactlyTheLimitIsSentOneMoreIsDropped) {
  Pipeline p("debug", false);
  // An empty message measures what the layout adds around the text, so the test need not know the
  // format.
  emit(Level::Debug, k_root_target, Span(), "");
  auto probe = p.lines();
  ASSERT_EQ(probe.size(), 1u);
  size_t overhead = probe[0].size();
  // An 'm' needs no escaping in JSON and adds exactly one byte, so this message fills the line to
  // the limit.
  std::string message(k_max_line_bytes - overhead, 'm');
  emit(Level::Debug, k_root_target, Span(), message);
  // One byte over the limit. Such a line is dropped whole and not cut, so only the earlier one is
  // found below.
  message.push_back('m');
  emit(Level::Debug, k_root_target, Span(), message);
  auto lines = p.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), k_max_line_bytes);
  // The newline counts towards the limit.
  EXPECT_EQ(lines[0].back(), '\n');
}

TEST(DispatcherTest, SpansFollowTheFilter) {
  Pipeline p("zorbek_cli::plan=debug", false);
  Span plan = debug_span("zorbek_cli::plan", "plan", Span());
  ASSERT_FALSE(plan.is_root());
  // The filter names only zorbek_cli::plan, so this span is disabled and the call hands back its
  // parent's node.
  Span hidden = debug_span("zorbek_cli::analyzer", "discover_candidates", plan, {{"files", 2}});
  EXPECT_EQ(hidden.node(), plan.node()) << "a disabled span leaves the enclosing span in place";
  debug("zorbek_cli::plan", hidden, "analysis completed", {{"candidates", 3}, {"truncated", false}});
  auto lines = p.lines();
  ASSERT_EQ(lines.size(), 1u);
  // The event was logged under `hidden`, yet its line shows "plan" as the current and only span:
  // neither the name nor the `files` field of the disabled one appears.
  EXPECT_NE(lines[0].find(R"("span":{"name":"plan"},"spans":[{"name":"plan"}])"), std::string::npos) << lines[0];
}

TEST(DispatcherTest, NoPipelineMeansNoSpansAndNoEvents) {
  // A precondition: the dispatcher of an earlier Pipeline must have gone with its test.
  ASSERT_EQ(current_dispatcher(), nullptr);
  EXPECT_FALSE(enabled(Level::Error, k_root_target));
  EXPECT_TRUE(debug_span(k_root_target, "plan", Span()).is_root());
  emit_exit_events(0);  // must simply do nothing
}

TEST(PipelineTest, WriterThreadWritesLinesAndASecondInstallFails) {
  auto out = std::make_shared<RecordingOutput>();
  auto handle = start_diagnostics(DiagnosticsSetup{.on_terminal = false, .filter_value = "debug", .output = out});
  ASSERT_TRUE(handle);
  live_progress_stage("preparing run");
  emit_exit_events(0);
  handle->shutdown();
  // Read only after shutdown(), because another thread does the writing. One line comes from the
  // progress stage and two from the exit events.
  ASSERT_EQ(out->writes.size(), 3u);
  EXPECT_NE(out->writes[0].find(R"("stage":"preparing run")"), std::string::npos);
  EXPECT_NE(out->writes[2].find(R"("message":"command completed","exit_code":0)"), std::string::npos);

  // Refused even though the first pipeline has been shut down.
  auto again = start_diagnostics(DiagnosticsSetup{.on_terminal = false, .filter_value = "debug", .output = out});
  EXPECT_FALSE(again) << "a second pipeline cannot be installed";
}

// Whatever the writer thread meets that is not a write error (here a failed
// allocation) ends the process as an internal error that names it, never as
// an abort.
TEST(PipelineDeathTest, WhatTheWriterThrowsEndsTheProcessAsAnInternalError) {
  // The child runs this test alone in a new process, so the pipeline installed by the test before
  // does not block its own start_diagnostics().
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The output throws after a write, on the writer thread. If the process survived that, the child
  // would end in _Exit(0) and not match code 70.
  EXPECT_EXIT(
      {
        auto out = std::make_shared<RecordingOutput>();
        out->after_write = [](std::string_view) { throw std::bad_alloc(); };
        auto handle = start_diagnostics(DiagnosticsSetup{.on_terminal = false, .filter_value = "debug", .output = out});
        if (handle) {
          // Gives the writer a line to write, which sets off the exception.
          emit_exit_events(0);
          // The writer ends the process; a generous wait for it under load.
          std::this_thread::sleep_for(std::chrono::seconds(60));
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(70), "internal error: diagnostics writer failed: std::bad_alloc");
}

}  // namespace
}  // namespace zorbek::cli::log
