/*
 * Checks how report events are delivered: warnings that may be given up at a deadline, and the
 * last event followed by the close of the report. A stream with a gate and a chosen fault stands
 * in for the output, and both streams of a handler append to one string that the tests search. The
 * coroutines run on the threads of a real runtime while the test's own thread blocks for the
 * result; deadlines are read from a virtual clock that no test here advances.
 */
#include "cli/run/report_events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "run_context_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::run {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

enum class Fault : std::uint8_t { none, write, flush };

// Holds every write until released; can fail its writes or its flush.
class GatedStream final : public report::ReportStream {
 public:
  GatedStream(std::shared_future<void> gate, std::shared_ptr<std::string> sink, Fault fault)
      : gate_(std::move(gate)),
        sink_(std::move(sink)),
        fail_flush_(fault == Fault::flush),
        fail_write_(fault == Fault::write) {}
  // The gate comes before the fault, so a failing write is held as well. A refused write leaves
  // the sink untouched, which is how the tests tell a dropped event from a written one.
  std::expected<void, std::error_code> write(std::string_view bytes) override {
    gate_.wait();
    if (fail_write_) {
      return std::unexpected(std::make_error_code(std::errc::broken_pipe));
    }
    sink_->append(bytes);
    return {};
  }
  // Does not wait for the gate. With this fault the bytes are already in the sink when the error
  // appears.
  std::expected<void, std::error_code> flush() override {
    if (fail_flush_) {
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    return {};
  }

 private:
  // Shared, because the two streams of a handler wait for the same gate.
  std::shared_future<void> gate_;
  std::shared_ptr<std::string> sink_;
  bool fail_flush_;
  bool fail_write_;
};

// Members are destroyed in reverse order, so the context and its report handler go before the
// runtime whose handle the report task was given. Keep the context declared after the runtime.
struct ReportWorld {
  testing::ProjectFixture fixture;
  std::unique_ptr<entry::Runtime> runtime =
      std::move(*entry::Runtime::create(entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
  std::shared_ptr<zorbek::testing::VirtualClock> clock = std::make_shared<zorbek::testing::VirtualClock>();
  std::promise<void> gate;
  std::shared_ptr<std::string> written = std::make_shared<std::string>();
  std::shared_ptr<RunContext> context;

  // `gated`: writes wait for the gate, in report-task mode (a direct write
  // happens on the caller's own task and cannot be waited against).
  explicit ReportWorld(Fault fault = Fault::none, bool gated = false) {
    std::shared_future<void> opened = gate.get_future().share();
    // An ungated world opens the gate before any write can reach it, so its writes never block.
    if (!gated) {
      gate.set_value();
    }
    report::ReportHandler direct(report::ReportOutput{report::JsonLinesFormat{},
                                                      std::make_unique<GatedStream>(opened, written, fault),
                                                      std::make_unique<GatedStream>(opened, written, fault)});
    context = fixture.context_with(gated ? report::ReportHandler::report_task(std::move(direct), runtime->handle(),
                                                                              clock, std::make_shared<int>(0))
                                         : std::move(direct));
  }
  // Must be called from outside the runtime's threads, since it blocks until the work is done.
  // That wait also keeps the local promise alive while the coroutine holds a reference to it. The
  // work is passed as a parameter, not captured, so it lives in the coroutine's frame after the
  // temporary lambda is gone.
  template <typename T>
  T run(asio::awaitable<T> work) {
    std::promise<T> promise;
    auto future = promise.get_future();
    asio::co_spawn(
        runtime->handle().executor(),
        [](asio::awaitable<T> w, std::promise<T>& p) -> asio::awaitable<void> {
          auto value = co_await std::move(w);
          p.set_value(std::move(value));
        }(std::move(work), promise),
        asio::detached);
    // These are real seconds, not the virtual clock's.
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
  // True means the warning was still pending at its deadline and was given up; false means its
  // delivery ended in time, written or refused.
  bool warn(wait::Instant deadline) {
    return run(report_warning_diagnostic(context, clock, deadline, "r1", "shell.cleanup", "root left behind"));
  }
};

TEST(ReportEvents, ShellDiagnosticsCarryTheSchemaAndThePlaceholderSequence) {
  const auto warning = shell_warning("r1", "a.b", "text");
  EXPECT_EQ(warning.header.schema_version, 4U);
  EXPECT_EQ(warning.header.sequence, 18446744073709551615ULL);
  EXPECT_EQ(warning.level, "warning");
  EXPECT_EQ(shell_error("r1", "a.b", "text").level, "error");
}

TEST(ReportEvents, AWarningInTimeIsWrittenAndARefusedOneIsDropped) {
  {
    ReportWorld w;
    EXPECT_FALSE(w.warn(w.clock->now() + 1h));
    EXPECT_NE(w.written->find("\"root left behind\""), std::string::npos) << *w.written;
  }
  ReportWorld w(Fault::write);
  EXPECT_FALSE(w.warn(w.clock->now() + 1h));
  EXPECT_EQ(w.written->find("root left behind"), std::string::npos);
}

TEST(ReportEvents, AWarningStillPendingAtItsDeadlineIsGivenUp) {
  ReportWorld w(Fault::none, true);
  // The deadline is already a second in the past and the gate is shut, so the write cannot win.
  EXPECT_TRUE(w.warn(w.clock->now() - 1s));
  w.gate.set_value();
  // The delivery goes on by itself; wait for it before the world goes.
  for (int i = 0; i < 6000 && w.written->find("root left behind") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(w.written->find("root left behind"), std::string::npos);
}

TEST(ReportEvents, TheFinalEventAndTheCloseReportTheirOwnResults) {
  core::report::Diagnostic last = shell_warning("r1", "x.y", "last");
  {
    // The write succeeds and only the flush fails, so the event is in the sink while the close
    // reports the error.
    ReportWorld w(Fault::flush);
    const FinalDelivery done = w.run(deliver_final_report_event(last, core::EffectId{9}, w.context->report));
    EXPECT_TRUE(done.close_error.has_value());
    EXPECT_NE(w.written->find("\"last\""), std::string::npos);
  }
  {
    // A refused event does not keep the close from running.
    ReportWorld w(Fault::write);
    // Here the write fails and the flush works, so the two results are the other way round.
    const FinalDelivery done = w.run(deliver_final_report_event(last, core::EffectId{9}, w.context->report));
    EXPECT_FALSE(done.delivery.has_value());
    EXPECT_FALSE(done.close_error.has_value());
    EXPECT_FALSE(w.run(report::deliver_report_event(w.context->report, last, core::EffectId{10})).has_value());
    EXPECT_EQ(w.written->find("\"last\""), std::string::npos);
  }
}

}  // namespace
}  // namespace zorbek::cli::run
