#pragma once
// Report delivery: carries each report event from the run shell to the
// report sink and answers with the event's `EffectId`, or its `EffectFailed`.
//
// Direct mode writes on the caller's task at once. Report-task mode runs each
// operation (one event, or the final close) as one blocking job that takes the
// sink and hands it back with its result: the shell's tasks never block on
// output. At most one operation exists at a time (a second one is refused,
// never queued). A gate shared with every operation stops output that comes
// too late: past the delivery deadline, or once the handler was dropped. The
// gate is asked once, before any output; a started operation is never cut.
//
// The handler belongs to the run shell's task; it is not shared.

#include <atomic>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "cli/entry/runtime.hpp"
#include "cli/report/output.hpp"
#include "cli/report/report_budget.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/clock.hpp"
#include "cli/wait/select.hpp"
#include "core/run_error.hpp"
#include "core/run_report.hpp"

namespace zorbek::cli::report {

// The identity of operations and events that belong to no effect.
inline constexpr core::EffectId k_no_effect_id{18446744073709551615ULL};

// How long past the run's deadline delivery may still write.
inline constexpr wait::Duration k_report_deadline_grace = std::chrono::seconds(2);

struct ReportDeliveryGate {
  explicit ReportDeliveryGate(std::shared_ptr<const wait::Clock> c) : clock(std::move(c)) {}
  std::shared_ptr<const wait::Clock> clock;
  std::mutex mutex;
  std::optional<wait::Instant> deadline;  // guarded by mutex
  std::atomic<bool> abandoned{false};
  // Optional, set before the first operation. Once started, the report's
  // budget after a stop also lets an operation start while it lasts.
  std::shared_ptr<ReportBudget> budget;
};

// Keeps the deadline when an earlier one is set.
void limit_report_deadline(ReportDeliveryGate& gate, wait::Instant at);
// Gives the run's last deliveries (run_finished and the close) their own
// grace from now: the deadline moves to `now + grace` when that is later.
// A run stopped by its total timeout still delivers a complete report.
void grant_final_report_grace(ReportDeliveryGate& gate, wait::Duration grace = k_report_deadline_grace);
// Moves a set deadline to `until` when that is later.
void extend_report_deadline(ReportDeliveryGate& gate, wait::Instant until);
// False once abandoned, or at or after both the deadline and the end of a
// started budget.
[[nodiscard]] bool report_gate_allows(const ReportDeliveryGate& gate);

// Held by every running operation; what it is belongs to the run entry.
using ReportKeepAlive = std::shared_ptr<void>;

class ReportHandler {
 public:
  // Direct mode over the run's sink.
  explicit ReportHandler(ReportOutput sink);
  // Dropping a report-task handler abandons its gate; a running operation
  // goes on detached and an unstarted one writes nothing. The sink of an idle
  // slot is dropped unflushed.
  ~ReportHandler();
  ReportHandler(ReportHandler&&) noexcept = default;
  ReportHandler& operator=(ReportHandler&&) = delete;
  ReportHandler(const ReportHandler&) = delete;

  // Turns a direct handler into report-task mode (the sink then holds the
  // diagnostics lock per event); a report-task handler is returned as is and
  // `token` released.
  [[nodiscard]] static ReportHandler report_task(ReportHandler handler, entry::RuntimeHandle runtime,
                                                 std::shared_ptr<const wait::Clock> clock, ReportKeepAlive token);

  // The gate of a report-task handler; null for direct mode.
  [[nodiscard]] const std::shared_ptr<ReportDeliveryGate>& gate() const { return gate_; }
  // Whether another operation may start: direct mode, or a report task whose
  // sink is back (no operation still pending, ownership not lost). Its
  // answer is only sound while no operation of this handler is awaited.
  [[nodiscard]] bool usable() const { return direct_ != nullptr || std::holds_alternative<Idle>(slot_); }

  struct OperationResult {
    std::unique_ptr<ReportOutput> sink;
    std::expected<std::optional<core::EffectId>, core::EffectFailed> result;  // acknowledged id, none for close
  };

 private:
  friend boost::asio::awaitable<std::expected<core::EffectId, core::EffectFailed>> deliver_report_event(
      ReportHandler& handler, core::OutputEvent event, core::EffectId id);
  friend boost::asio::awaitable<std::expected<void, std::string>> finish_report_delivery(ReportHandler& handler);

  struct Idle {
    std::unique_ptr<ReportOutput> sink;
  };
  struct Running {
    wait::JobReceiver<OperationResult> job;
  };
  struct Unavailable {};

  ReportHandler() = default;
  boost::asio::awaitable<std::expected<std::optional<core::EffectId>, core::EffectFailed>> call(
      std::unique_ptr<core::OutputEvent> event, core::EffectId id);
  boost::asio::awaitable<std::expected<std::optional<core::EffectId>, core::EffectFailed>> reclaim(core::EffectId id);

  std::unique_ptr<ReportOutput> direct_;
  std::variant<Idle, Running, Unavailable> slot_;
  std::shared_ptr<ReportDeliveryGate> gate_;
  ReportKeepAlive token_;
  std::optional<entry::RuntimeHandle> runtime_;
};

// Delivers one event; the acknowledgement is `id`. One delivery at a time;
// dropping the awaiting task leaves a report operation running, and the next
// delivery fails "an earlier report operation is still pending".
[[nodiscard]] boost::asio::awaitable<std::expected<core::EffectId, core::EffectFailed>> deliver_report_event(
    ReportHandler& handler, core::OutputEvent event, core::EffectId id);

// Reclaims a running operation (its result is dropped), closes the sink and
// releases the keep-alive token once the sink is back. The error text renders
// the failed effect ("EffectFailed { id: ..., failure: ... }") or the close's
// I/O error in direct mode.
[[nodiscard]] boost::asio::awaitable<std::expected<void, std::string>> finish_report_delivery(ReportHandler& handler);

}  // namespace zorbek::cli::report
