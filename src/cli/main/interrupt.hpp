#pragma once
// Ctrl+C while a run executes. The first press (or SIGTERM, or SIGHUP: a
// cancelled CI job and a closed terminal take the same road) asks the run to
// stop cleanly: the monitor hands the run one outcome, and the run drains,
// cleans up and ends with 130. A second one ends the process at once with
// 130, after the teardowns (teardown.hpp) have killed the run's test
// processes, without waiting for any cleanup.
//
// Test processes live in sessions of their own, so a terminal's Ctrl+C
// reaches only this process. The monitor exists only while a run executes;
// dropping it stops watching and gives the signals their default action
// back, so a later press ends the process as it would any program.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "cli/main/one_shot.hpp"

namespace zorbek::cli::main {

// Nothing: interrupted. A text: watching failed; it begins with
// "install Ctrl+C handler: ".
using InterruptOutcome = std::optional<std::string>;

inline constexpr int k_interrupted_exit_code = 130;

// What a second press does; the default runs the teardowns, flushes standard
// output and ends the process with 130. Tests put in their own.
using SecondInterrupt = std::function<void()>;
[[noreturn]] void exit_on_second_interrupt();

class InterruptMonitor {
 public:
  struct State;
  explicit InterruptMonitor(std::shared_ptr<State> state, std::shared_ptr<OneShotReceiver<InterruptOutcome>> outcome)
      : state_(std::move(state)), outcome_(std::move(outcome)) {}
  InterruptMonitor(const InterruptMonitor&) = delete;
  InterruptMonitor& operator=(const InterruptMonitor&) = delete;
  // Stops watching; from then on no press produces an outcome or an exit.
  ~InterruptMonitor();

  // The first outcome, once. A monitor that stopped before sending one is
  // seen as a dropped sender ("install Ctrl+C handler: monitor stopped").
  [[nodiscard]] const std::shared_ptr<OneShotReceiver<InterruptOutcome>>& outcome() const { return outcome_; }

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<OneShotReceiver<InterruptOutcome>> outcome_;
};

// Starts watching SIGINT, SIGTERM and SIGHUP on `executor`. A failure to
// install the handlers is the first outcome ("install Ctrl+C handler: " and
// the system's text); it never fails otherwise.
[[nodiscard]] std::unique_ptr<InterruptMonitor> interrupt_monitor(
    boost::asio::any_io_executor executor, SecondInterrupt second = [] { exit_on_second_interrupt(); });

}  // namespace zorbek::cli::main
