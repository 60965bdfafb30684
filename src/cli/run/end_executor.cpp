/*
 * Steps the end machine in a loop: a step's effects are carried out in order, and its last one is
 * either awaited, its result becoming the next event, or returned to the caller.
 */
#include "cli/run/end_executor.hpp"

#include <chrono>
#include <cstdint>
#include <utility>
#include <vector>

#include "cli/log/log.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::run {

namespace {

constexpr std::string_view k_end_target = "zorbek_cli::shell";

void log_wait(const core::RunEnd& end, const log::Span& span, wait::Instant now) {
  if (!end.waiting) {
    return;
  }
  // Goes negative once the deadline has passed; the cast drops fractions, so 1.9 ms left logs as
  // 1.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end.waiting->deadline - now);
  log::debug(k_end_target, span, "run end awaits",
             {{"effect", end.waiting->effect}, {"left_ms", static_cast<std::int64_t>(left.count())}});
}

}  // namespace

boost::asio::awaitable<core::EndEffect> carry_out_end(core::RunEnd& end, core::EndEvent event, EndHands& hands,
                                                      const wait::Clock& clock, log::Span span) {
  while (true) {
    std::vector<core::EndEffect> effects = core::end_step(end, std::move(event), clock.now());
    for (std::size_t i = 0; i + 1 < effects.size(); ++i) {
      ZORBEK_ASSERT(core::end_effect_at_once(effects[i]));
      hands.at_once(effects[i]);
    }
    if (!core::end_awaits(end)) {
      co_return std::move(effects.back());
    }
    log_wait(end, span, clock.now());
    // `effects` lives in the coroutine frame, so the reference passed here stays valid until the
    // answer arrives.
    auto answering = hands.awaited(effects.back());
    event = co_await std::move(answering);
  }
}

}  // namespace zorbek::cli::run
