#include "cli/run/end_executor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "cli/wait/wait_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using wait::testing::settle;
using wait::testing::spawn;

// Hands that answer as a stopped run's loop would, with a backend close
// that runs out of time, and note every call with what the end said it
// waited for at that moment.
class RecordingHands final : public EndHands {
 public:
  explicit RecordingHands(const core::RunEnd& end) : end_(end) {}

  void at_once(const core::EndEffect& effect) override { calls.push_back("at once " + core::end_effect_debug(effect)); }

  asio::awaitable<core::EndEvent> awaited(const core::EndEffect& effect) override {
    calls.push_back("await " + core::end_effect_debug(effect));
    waits.push_back(end_.waiting);
    if (std::holds_alternative<core::AwaitProcesses>(effect)) {
      co_return core::ProcessesAwaited{true};
    }
    if (std::holds_alternative<core::CloseBackend>(effect)) {
      co_return core::BackendClosed{core::BackendClosed::Kind::Late, {}, ""};
    }
    if (std::holds_alternative<core::MeasureExecution>(effect)) {
      co_return core::ExecutionMeasured{};
    }
    if (std::holds_alternative<core::JoinMonitor>(effect)) {
      co_return core::MonitorJoined{true};
    }
    co_return core::ReleaseAnswered{core::ReleaseAnswered::Kind::Done, ""};
  }

  std::vector<std::string> calls;
  std::vector<std::optional<core::RunEnd::Wait>> waits;

 private:
  const core::RunEnd& end_;
};

// The executor carries out what a step names at once before the effect it
// awaits, feeds each answer back, and hands back the effect that ends the
// walk; every wait is named in the record with the walk's deadline.
TEST(EndExecutor, AWalkIsCarriedOutInOrderAndEachWaitIsNamedWithItsDeadline) {
  asio::io_context io;
  zorbek::testing::VirtualClock clock;
  core::RunEnd end = core::run_end_new();
  end.stopping = true;
  end.budget = core::ShutdownBudget{clock.now() + 2s, core::StopCause::TotalTimeout};
  const wait::Instant deadline = clock.now() + 3s;
  RecordingHands hands(end);

  auto outcome = spawn(io, carry_out_end(end, core::CleanupBegun{deadline}, hands, clock, log::Span()));
  settle(io);

  ASSERT_TRUE(outcome->done);
  ASSERT_TRUE(outcome->value.has_value());
  EXPECT_EQ(core::end_effect_debug(*outcome->value), "AdmitRelease");
  const std::string late_close =
      "at once Note:warning:process.resource.close: process resource close exceeded shutdown budget";
  const std::string not_proven =
      "at once Note:warning:workspace.cleanup.deferred: process/output drain, disk monitor join, or final disk "
      "measurement join was not proven";
  EXPECT_EQ(hands.calls, (std::vector<std::string>{"await AwaitProcesses", "await CloseBackend", late_close,
                                                   "await MeasureExecution", "await JoinMonitor",
                                                   "at once LeaveExecutionRoot", not_proven, "await AwaitRelease"}));
  const std::vector<std::string> awaited = {"AwaitProcesses", "CloseBackend", "MeasureExecution", "JoinMonitor",
                                            "AwaitRelease"};
  ASSERT_EQ(hands.waits.size(), awaited.size());
  for (std::size_t i = 0; i < awaited.size(); ++i) {
    EXPECT_EQ(hands.waits[i], (core::RunEnd::Wait{awaited[i], deadline}));
  }
  EXPECT_FALSE(end.waiting.has_value());  // the walk is over
  EXPECT_EQ(end.phase, core::RunEnd::Phase::Idle);
}

}  // namespace
}  // namespace zorbek::cli::run
