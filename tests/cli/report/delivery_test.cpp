// Report delivery with fake sinks: acknowledgements, a slow sink whose waiter
// gives up, the deadline and its final grace, a sink that dies mid-write.

#include <future>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "cli/report/baseline_output.hpp"
#include "cli/report/delivery.hpp"
#include "report_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace zorbek::cli::report {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using core::EffectId;
using testing::RecordingStream;

// A stream whose writes wait until released (a paused terminal), or throw.
class GatedStream final : public ReportStream {
 public:
  // Two signals in opposite directions: the test fulfils release to let a held write go on, and
  // the write fulfils entered to tell the test it has begun.
  std::shared_ptr<std::promise<void>> release = std::make_shared<std::promise<void>>();
  // Initialized from release, so it has to be declared after it.
  std::shared_future<void> released = release->get_future().share();
  std::shared_ptr<std::promise<void>> entered = std::make_shared<std::promise<void>>();
  bool gated = false;
  bool throws = false;
  std::string bytes;
  std::expected<void, std::error_code> write(std::string_view b) override {
    // Thrown before anything is appended, so a faulty write leaves bytes unchanged.
    if (throws) {
      throw std::runtime_error("sink fault");
    }
    if (gated) {
      // Cleared at once so that one write is held and later ones pass. A second set_value on the
      // same promise would throw.
      gated = false;
      entered->set_value();
      // The wait is bounded, so a test that fails before releasing the stream does not hang for
      // good.
      released.wait_for(60s);
    }
    bytes.append(b);
    return {};
  }
  std::expected<void, std::error_code> flush() override { return {}; }
};

// What a delivery test needs: a real runtime for the coroutines and a virtual clock, so deadlines
// pass when a test advances the clock and not with real time.
struct World {
  std::unique_ptr<entry::Runtime> runtime =
      std::move(*entry::Runtime::create(entry::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}));
  std::shared_ptr<zorbek::testing::VirtualClock> clock = std::make_shared<zorbek::testing::VirtualClock>();
  // Points at the stream of the handler made last. The handler owns the stream, so this pointer
  // does not keep it alive.
  GatedStream* out = nullptr;

  ReportHandler direct() {
    auto stream = std::make_unique<GatedStream>();
    out = stream.get();
    return ReportHandler(ReportOutput{JsonLinesFormat{}, std::move(stream), std::make_unique<RecordingStream>()});
  }
  ReportHandler task(ReportKeepAlive token = std::make_shared<int>(0)) {
    return ReportHandler::report_task(direct(), runtime->handle(), clock, std::move(token));
  }
  // Runs a coroutine on the runtime and blocks the test thread until its result is there. The
  // result is handed over through a promise, so T cannot be void.
  template <typename T>
  T run(asio::awaitable<T> work) {
    std::promise<T> promise;
    auto future = promise.get_future();
    // The lambda captures nothing on purpose: its parameters live in the coroutine frame, whereas
    // captures would die with the temporary lambda. The promise is passed by reference and
    // outlives the coroutine's use of it because get() below waits for the value.
    asio::co_spawn(
        runtime->handle().executor(),
        [](asio::awaitable<T> w, std::promise<T>& p) -> asio::awaitable<void> { p.set_value(co_await std::move(w)); }(
                                                         std::move(work), promise),
        asio::detached);
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready);
    return future.get();
  }
  std::expected<EffectId, core::EffectFailed> deliver(ReportHandler& h, std::uint64_t id) {
    return run(deliver_report_event(h, testing::fixed_run_events().front(), EffectId{id}));
  }
};

// Delivers one event; notes whether the wait was aborted.
asio::awaitable<void> deliver_noting_abort(ReportHandler& h, std::promise<bool>& aborted) {
  try {
    std::ignore = co_await deliver_report_event(h, testing::fixed_run_events().front(), EffectId{1});
    aborted.set_value(false);
  } catch (const boost::system::system_error&) {
    aborted.set_value(true);
  }
}

// Folds identity and outcome into one string, such as "<ok 11>" or "4 " and the reason, so that
// one comparison checks both.
std::string failure_text(const std::expected<EffectId, core::EffectFailed>& r) {
  if (r) {
    return "<ok " + std::to_string(r->value) + ">";
  }
  return std::to_string(r.error().id.value) + " " + core::run_error_message(r.error().failure);
}

TEST(ReportDelivery, BothModesAcknowledgeEachEventWithItsOwnIdentity) {
  World w;
  for (bool task : {false, true}) {
    SCOPED_TRACE(task ? "report task" : "direct");
    ReportHandler h = task ? w.task() : w.direct();
    EXPECT_EQ(failure_text(w.deliver(h, 11)), "<ok 11>");
    EXPECT_EQ(failure_text(w.deliver(h, 12)), "<ok 12>");
    // JSON Lines ends each event with a line feed, so two deliveries give two. Each pass makes a
    // new handler with its own stream, so the count starts from zero.
    EXPECT_EQ(std::count(w.out->bytes.begin(), w.out->bytes.end(), '\n'), 2);
    EXPECT_TRUE(w.run(finish_report_delivery(h)));
  }
}

// The first write is held in the sink while its waiter is cancelled. The operation must go on
// without the waiter, block a second delivery meanwhile, and be collected by the finish.
TEST(ReportDelivery, AWaiterThatGivesUpLeavesTheOperationRunningAndFinishReclaimsIt) {
  World w;
  std::weak_ptr<int> token_seen;
  auto token = std::make_shared<int>(1);
  // The strong pointer is moved into the handler below, leaving the test a weak one that shows
  // when the token is let go.
  token_seen = token;
  ReportHandler h = w.task(std::move(token));
  w.out->gated = true;
  auto entered = w.out->entered->get_future();
  auto cancel = std::make_shared<asio::cancellation_signal>();
  std::promise<bool> aborted;
  asio::co_spawn(w.runtime->handle().executor(), deliver_noting_abort(h, aborted),
                 asio::bind_cancellation_slot(cancel->slot(), asio::detached));
  ASSERT_EQ(entered.wait_for(60s), std::future_status::ready);
  // The write can be entered before the waiter has reached the wait that
  // listens for cancellation, and a signal emitted before that is not seen:
  // emit until the waiter gives up.
  auto gave_up = aborted.get_future();
  // At 10 ms a round, 6000 rounds bound the loop to about a minute. Each posted function holds its
  // own copy of the signal pointer, so one still queued after the loop stays valid.
  for (int i = 0; i < 6000 && gave_up.wait_for(10ms) != std::future_status::ready; ++i) {
    asio::post(w.runtime->handle().executor(), [cancel] { cancel->emit(asio::cancellation_type::terminal); });
  }
  ASSERT_EQ(gave_up.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(gave_up.get());
  EXPECT_EQ(failure_text(w.deliver(h, 2)), "2 an earlier report operation is still pending");
  // The first write is still held at this point, so it is let go before the finish that waits for
  // it.
  w.out->release->set_value();
  EXPECT_TRUE(w.run(finish_report_delivery(h)));
  // One line feed, not two: the refused second event did not reach the sink.
  EXPECT_EQ(std::count(w.out->bytes.begin(), w.out->bytes.end(), '\n'), 1) << "the started write completed";
  EXPECT_TRUE(token_seen.expired()) << "the keep-alive token is released after the close";
}

// The deadline is now + 2s and the clock moves exactly 2s, so reaching the deadline already counts
// as past it.
TEST(ReportDelivery, PastTheDeadlineNothingIsWrittenUntilTheFinalGrace) {
  World w;
  ReportHandler h = w.task();
  limit_report_deadline(*h.gate(), w.clock->now() + 2s);
  limit_report_deadline(*h.gate(), w.clock->now() + 10s);  // a later one never extends it
  w.clock->advance(2s);
  EXPECT_EQ(failure_text(w.deliver(h, 4)), "4 report delivery was abandoned or its deadline expired");
  EXPECT_TRUE(w.out->bytes.empty());
  // Closing is refused after the deadline as well. It takes no effect id from the caller, and the
  // number expected in its error is the largest 64-bit unsigned value rather than the 4 of the
  // refused delivery.
  auto refused = w.run(finish_report_delivery(h));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("EffectFailed"), std::string::npos);
  EXPECT_NE(refused.error().find("18446744073709551615"), std::string::npos);
  // A run stopped by its total timeout still gets its last events out.
  grant_final_report_grace(*h.gate());
  // The same handler works again after the grace, so the earlier refusals did not cost it its
  // sink, and the finish that failed before now succeeds.
  EXPECT_EQ(failure_text(w.deliver(h, 5)), "<ok 5>");
  EXPECT_TRUE(w.run(finish_report_delivery(h)));
}

// The first failure carries the exception's own text. Later ones report the lost ownership
// instead, though the stream's throws flag is still set, and closing fails for the same reason.
TEST(ReportDelivery, ASinkLostInAFaultyOperationMakesEveryLaterOperationUnavailable) {
  World w;
  ReportHandler h = w.task();
  w.out->throws = true;
  EXPECT_EQ(failure_text(w.deliver(h, 6)), "6 report operation failed: sink fault");
  EXPECT_EQ(failure_text(w.deliver(h, 7)), "7 report handler ownership is unavailable");
  auto finished = w.run(finish_report_delivery(h));
  ASSERT_FALSE(finished);
  EXPECT_NE(finished.error().find("report handler ownership is unavailable"), std::string::npos);
}

TEST(ReportDelivery, ADroppedHandlerAbandonsItsGate) {
  World w;
  // This copy outlives the handler, so the gate can still be queried once the inner scope has
  // destroyed it.
  std::shared_ptr<ReportDeliveryGate> gate;
  {
    ReportHandler h = w.task();
    gate = h.gate();
    EXPECT_TRUE(report_gate_allows(*gate));
  }
  EXPECT_FALSE(report_gate_allows(*gate));
}

}  // namespace
}  // namespace zorbek::cli::report
