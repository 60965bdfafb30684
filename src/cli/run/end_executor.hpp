#pragma once
// The one executor of the run's end (core/end_machine.hpp), for the loop's
// walks and for the finalization alike: it steps the machine, carries out
// what a step names at once, awaits the effect the step leaves waiting
// (each until the deadline it carries), and feeds its result back, until a
// walk of the loop is over or the end is complete.
//
// What an effect touches belongs to the side that holds the end at that
// point: the loop while it runs (its task sets, its completion channel, the
// disk monitor it started), the finalization once the loop has returned
// (the report, the metrics, the final cleanup). Each side lends the
// executor its hands for the effects of its phases; the executor is the
// only one that steps the machine.

#include <boost/asio/awaitable.hpp>

#include "cli/log/event.hpp"
#include "cli/wait/clock.hpp"
#include "core/end_machine.hpp"

namespace zorbek::cli::run {

// How one side carries out the effects of its phases. Called on the task
// that runs the executor, one effect at a time.
class EndHands {
 public:
  virtual ~EndHands() = default;
  // An effect of the kind carried out at once (`core::end_effect_at_once`).
  virtual void at_once(const core::EndEffect& effect) = 0;
  // An awaited effect, within the deadline it carries: its result, the
  // machine's next event.
  virtual boost::asio::awaitable<core::EndEvent> awaited(const core::EndEffect& effect) = 0;
};

// Steps `end` with `event` and carries out what follows through `hands`,
// instants read from `clock`; returns the last effect named once the end no
// longer awaits one: the effect that ends a walk of the loop (the loop's to
// act on), or `EndComplete`. Each wait is logged in `span` as it begins, so
// an end that stalls names the effect it waits for.
[[nodiscard]] boost::asio::awaitable<core::EndEffect> carry_out_end(core::RunEnd& end, core::EndEvent event,
                                                                    EndHands& hands, const wait::Clock& clock,
                                                                    log::Span span);

}  // namespace zorbek::cli::run
