/*
 * Writes report events and the final close, either at once on the caller's task or as single jobs
 * on the blocking pool. In pool mode the sink travels: `call` takes it out of the slot, the job
 * uses it in `run_operation`, and `reclaim` puts it back and passes on the acknowledgement. The
 * slot state refuses a second operation while the sink is out. The gate is shared with the job, so
 * an expired deadline or a dropped handler can still stop a job that has not begun its output.
 */
#include "cli/report/delivery.hpp"

#include <fmt/format.h>

#include "util/fatal.hpp"

namespace zorbek::cli::report {
namespace {

using core::EffectFailed;
using core::EffectId;
using core::RunError;
using Ack = std::expected<std::optional<EffectId>, EffectFailed>;

EffectFailed state_failure(EffectId id, std::string message) {
  return EffectFailed{id, RunError{RunError::ReportState{std::move(message)}}};
}

// The body of one report operation on the blocking pool.
ReportHandler::OperationResult run_operation(std::unique_ptr<ReportOutput> sink,
                                             const std::shared_ptr<ReportDeliveryGate>& gate,
                                             std::unique_ptr<core::OutputEvent> event, EffectId id) {
  // Asked on the pool thread, so time spent queued counts against the deadline. A refusal still
  // hands the sink back, which leaves the slot Idle and lets a later operation try again once the
  // deadline was extended.
  if (!report_gate_allows(*gate)) {
    return {std::move(sink),
            std::unexpected(state_failure(id, "report delivery was abandoned or its deadline expired"))};
  }
  // A null event asks for the close. Its success carries an empty id, which `deliver_report_event`
  // would treat as a missing acknowledgement.
  if (event) {
    auto written = write_report_event(*sink, *event, id);
    if (!written) {
      return {std::move(sink), std::unexpected(std::move(written.error()))};
    }
    return {std::move(sink), std::optional<EffectId>(*written)};
  }
  auto closed = close_report_output(*sink);
  if (!closed) {
    return {std::move(sink), std::unexpected(state_failure(id, closed.error().message()))};
  }
  return {std::move(sink), std::optional<EffectId>()};
}

}  // namespace

void limit_report_deadline(ReportDeliveryGate& gate, wait::Instant at) {
  std::lock_guard lock(gate.mutex);
  if (!gate.deadline || at < *gate.deadline) {
    gate.deadline = at;
  }
}

void grant_final_report_grace(ReportDeliveryGate& gate, wait::Duration grace) {
  extend_report_deadline(gate, wait::deadline_after(gate.clock->now(), grace));
}

// An unset deadline means no limit and stays unset. With the deadline at 21 s and `until` at 22 s
// it becomes 22 s; one at 30 s is kept. A deadline that has already passed can move ahead too,
// which opens the gate again.
void extend_report_deadline(ReportDeliveryGate& gate, wait::Instant until) {
  std::lock_guard lock(gate.mutex);
  if (gate.deadline && *gate.deadline < until) {
    gate.deadline = until;
  }
}

bool report_gate_allows(const ReportDeliveryGate& gate) {
  if (gate.abandoned.load(std::memory_order_acquire)) {
    return false;
  }
  const wait::Instant now = gate.clock->now();
  // The budget can only allow, never refuse. With the deadline at 10 s and the budget ending at 12
  // s, 11 s passes here and 12 s is refused below; a budget ending at 8 s leaves 9 s to the
  // deadline, which allows it.
  if (gate.budget) {
    if (const auto budget_end = gate.budget->deadline(); budget_end && now < *budget_end) {
      return true;
    }
  }
  std::lock_guard lock(const_cast<std::mutex&>(gate.mutex));
  return !gate.deadline || now < *gate.deadline;
}

ReportHandler::ReportHandler(ReportOutput sink) : direct_(std::make_unique<ReportOutput>(std::move(sink))) {}

ReportHandler::~ReportHandler() {
  // A moved-from handler has a null gate, so moving a handler does not abandon the delivery that
  // its new owner carries on.
  if (gate_) {
    gate_->abandoned.store(true, std::memory_order_release);
  }
}

ReportHandler ReportHandler::report_task(ReportHandler handler, entry::RuntimeHandle runtime,
                                         std::shared_ptr<const wait::Clock> clock, ReportKeepAlive token) {
  if (!handler.direct_) {
    token.reset();
    return handler;
  }
  ReportHandler task;
  handler.direct_->lock_diagnostics = true;
  task.slot_ = Idle{std::move(handler.direct_)};
  task.gate_ = std::make_shared<ReportDeliveryGate>(std::move(clock));
  task.token_ = std::move(token);
  task.runtime_ = runtime;
  return task;
}

boost::asio::awaitable<Ack> ReportHandler::call(std::unique_ptr<core::OutputEvent> event, EffectId id) {
  if (std::holds_alternative<Running>(slot_)) {
    co_return std::unexpected(state_failure(id, "an earlier report operation is still pending"));
  }
  // The slot gives up the sink before the job starts. If starting the job throws, the slot then
  // reads Unavailable instead of Idle with a null sink.
  auto content = std::exchange(slot_, Unavailable{});
  auto* idle = std::get_if<Idle>(&content);
  if (idle == nullptr) {
    co_return std::unexpected(state_failure(id, "report handler ownership is unavailable"));
  }
  // The job owns the sink, the event and references to the gate and token.
  auto job = wait::start_blocking_job_on(
      runtime_->blocking_executor(), gate_->clock,
      [sink = std::move(idle->sink), gate = gate_, token = token_, event = std::move(event), id]() mutable {
        auto result = run_operation(std::move(sink), gate, std::move(event), id);
        // Released before the result is returned, so this job no longer holds the keep-alive when
        // the waiting side gets the sink back.
        token.reset();
        return result;
      });
  // Kept in the handler, not in this coroutine: if the waiting task is dropped, the slot stays
  // Running and `finish_report_delivery` can still join the job.
  slot_ = Running{std::move(job)};
  co_return co_await reclaim(id);
}

boost::asio::awaitable<Ack> ReportHandler::reclaim(EffectId id) {
  auto* running = std::get_if<Running>(&slot_);
  if (running == nullptr) {
    util::fatal_internal("entered unreachable code: report task ownership is retained until joined");
  }
  auto reply = co_await wait::receive(running->job);
  // This ends the life of what `running` points to. If no sink comes back below, the slot stays
  // Unavailable and later calls fail.
  slot_ = Unavailable{};
  if (!reply) {
    co_return std::unexpected(state_failure(id, "report operation was dropped by the blocking pool"));
  }
  if (!reply->result) {
    co_return std::unexpected(state_failure(id, "report operation failed: " + reply->result.error().message));
  }
  OperationResult& done = *reply->result;
  slot_ = Idle{std::move(done.sink)};
  co_return std::move(done.result);
}

boost::asio::awaitable<std::expected<EffectId, EffectFailed>> deliver_report_event(ReportHandler& handler,
                                                                                   core::OutputEvent event,
                                                                                   EffectId id) {
  if (handler.direct_) {
    co_return write_report_event(*handler.direct_, event, id);
  }
  Ack ack = co_await handler.call(std::make_unique<core::OutputEvent>(std::move(event)), id);
  if (!ack) {
    co_return std::unexpected(std::move(ack.error()));
  }
  if (!*ack) {
    co_return std::unexpected(state_failure(id, "output acknowledgement was missing"));
  }
  co_return **ack;
}

boost::asio::awaitable<std::expected<void, std::string>> finish_report_delivery(ReportHandler& handler) {
  if (handler.direct_) {
    auto closed = close_report_output(*handler.direct_);
    if (!closed) {
      co_return std::unexpected(closed.error().message());
    }
    co_return std::expected<void, std::string>{};
  }
  // `call` refuses a Running slot, so a job left over from a dropped wait must be joined before
  // the close can start.
  if (std::holds_alternative<ReportHandler::Running>(handler.slot_)) {
    std::ignore = co_await handler.reclaim(k_no_effect_id);
  }
  Ack closed = co_await handler.call(nullptr, k_no_effect_id);
  // Idle means the sink came back, even if the close failed or the gate refused it. In the other
  // states the token is kept.
  if (std::holds_alternative<ReportHandler::Idle>(handler.slot_)) {
    handler.token_.reset();
  }
  if (!closed) {
    co_return std::unexpected(fmt::format("EffectFailed {{ id: {}, failure: {} }}",
                                          core::effect_id_debug(closed.error().id),
                                          core::run_error_debug(closed.error().failure)));
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace zorbek::cli::report
