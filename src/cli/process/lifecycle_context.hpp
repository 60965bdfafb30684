#pragma once
// What the steps of one test process's lifecycle share: its context (the
// effect, the clock, the blocking pool, the bounds), the leases on the
// runtime's live counters, and the trip to the blocking pool.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "cli/process/process_runtime.hpp"
#include "cli/wait/blocking_job.hpp"
#include "cli/wait/clock.hpp"
#include "cli/wait/select.hpp"
#include "core/run_effects.hpp"
#include "core/run_error.hpp"
#include "platform/spawn/spawn.hpp"

namespace zorbek::cli::process::lifecycle {

namespace asio = boost::asio;
using Descriptor = asio::posix::stream_descriptor;
using Failure = core::EffectFailed;
template <typename T>
using Result = std::expected<T, Failure>;
using ExitResult = std::expected<platform::ExitStatus, platform::SpawnError>;

// A process stopped before its spawn.
inline constexpr std::string_view k_cancelled_code = "process.cancelled.before_spawn";
inline constexpr std::string_view k_cancelled_message = "process was cancelled before spawn";

// What every step of one lifecycle shares.
struct Context {
  core::EffectId id;
  std::shared_ptr<wait::Clock> clock;
  asio::any_io_executor blocking;
  ProcessTimings timings;
};

// One registration in a live counter of the runtime, released exactly once:
// with proof, or without it, which sets the matching flag for good.
class Lease {
 public:
  Lease(std::shared_ptr<std::atomic<std::uint64_t>> counter, std::shared_ptr<std::atomic<bool>> unproven)
      : counter_(std::move(counter)), unproven_(std::move(unproven)) {
    counter_->fetch_add(1, std::memory_order_acq_rel);
  }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { release(false); }

  void release(bool proven) {
    if (!held_) {
      return;
    }
    held_ = false;
    if (!proven) {
      unproven_->store(true, std::memory_order_release);
    }
    counter_->fetch_sub(1, std::memory_order_acq_rel);
  }

 private:
  std::shared_ptr<std::atomic<std::uint64_t>> counter_;
  std::shared_ptr<std::atomic<bool>> unproven_;
  bool held_ = true;
};

// The effect failed for a reason of ours: `code` and `message` name it.
inline Failure other(core::EffectId id, std::string_view code, std::string message) {
  return core::effect_failed_other_owned(id, code, std::move(message));
}

// A call on the backend whose trip to the blocking pool brought no answer.
inline Failure resource_join(core::EffectId id, const std::string& text) {
  return other(id, "process.resource.join", "owned resource operation failed: " + text);
}

// Runs `work` on the blocking pool; the text of a task that threw or never
// ran as the error.
template <typename F>
asio::awaitable<std::expected<std::invoke_result_t<F&>, std::string>> on_blocking(const Context& ctx, F work) {
  auto receiver = wait::start_blocking_job_on(ctx.blocking, ctx.clock, std::move(work));
  auto op = wait::receive(receiver);
  auto reply = co_await std::move(op);
  if (!reply) {
    co_return std::unexpected(std::string("blocking task ended without a result"));
  }
  if (!reply->result) {
    co_return std::unexpected(reply->result.error().message);
  }
  co_return std::move(*reply->result);
}

}  // namespace zorbek::cli::process::lifecycle
