#pragma once
// Ctrl+C, SIGTERM and SIGHUP for the whole life of the process (a cancelled
// CI job and a closed terminal take the road of Ctrl+C).
//
// Before any thread exists the three signals are blocked, so every thread
// inherits the block, and one thread of their own ("zorbek-signals") takes
// them: no press ever meets a default action the command did not choose,
// not in the first milliseconds of a run and not in its last. What a press
// does is decided once per command:
// - a command that watches (`run`, and `verify` once it runs candidates):
//   the first press cancels the command's interrupt signal, so the run
//   stops cleanly and ends with 130; every later press ends the process at
//   once with 130, after the teardowns (teardown.hpp) have killed the run's
//   test processes and marked its roots. While an exit hold is held (a run
//   root is being created and cannot be marked yet) that exit waits for the
//   last hold to go;
// - a command that ends on a press (`plan`, and `verify` until it runs
//   candidates): the first press ends the process with 130 after the
//   teardowns, never by the signal;
// - a command that does not watch (`progress`, `review`, ...): a press ends
//   the process by the signal's default action, as it would any program;
// - until the command has decided, a press is kept, then handled as the
//   command decides.
// The handling stays until the process ends: dropping a run's monitor only
// stops the outcome it hands to that run.
//
// Test processes start with every signal at its default and none blocked
// (platform/spawn), in sessions of their own, so a terminal's Ctrl+C reaches
// only this process.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cli/wait/cancel_signal.hpp"
#include "cli/wait/one_shot.hpp"

namespace zorbek::cli::entry {

// Nothing: interrupted. A text: watching failed; it begins with
// "install Ctrl+C handler: ".
using InterruptOutcome = std::optional<std::string>;

inline constexpr int k_interrupted_exit_code = 130;

// The default second press: runs the teardowns, flushes standard output
// and error and ends the process with 130.
[[noreturn]] void exit_on_second_interrupt();
// Runs the teardowns, then ends the process as `signal`'s default action does
// (it is killed by it).
[[noreturn]] void end_by_default_action(int signal);

class InterruptMonitor;
struct InterruptState;

// Keeps a second press from ending the process until it is dropped; the
// exit then happens on the thread that drops the last hold. Move-only.
class ExitHold {
 public:
  ExitHold() = default;
  explicit ExitHold(std::shared_ptr<InterruptState> state) : state_(std::move(state)) {}
  ExitHold(ExitHold&&) noexcept = default;
  ExitHold& operator=(ExitHold&& other) noexcept;
  ExitHold(const ExitHold&) = delete;
  ExitHold& operator=(const ExitHold&) = delete;
  ~ExitHold() { release(); }

  void release();

 private:
  std::shared_ptr<InterruptState> state_;
};

// What the process does with its presses. Any thread may call any member.
class InterruptWatch {
 public:
  struct Actions {
    std::function<void()> second_press = [] { exit_on_second_interrupt(); };
    std::function<void(int signal)> default_action = [](int signal) { end_by_default_action(signal); };
  };
  InterruptWatch();  // the default actions
  explicit InterruptWatch(Actions actions);
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // One press taken from the system (SIGINT, SIGTERM or SIGHUP).
  void press(int signal);
  // The signals could not be taken; `text` begins "install Ctrl+C handler: ".
  // A run that watches fails with it.
  void fail(std::string text);

  // The command does not watch: a press kept so far, and every later one,
  // ends the process by its default action.
  void take_default_action();
  // The command ends on a press: a press kept so far, or the next one, ends
  // the process as a second press does (`second_press`, exit 130), once.
  // `watch` may follow, for what the command then runs.
  void exit_on_press();
  // The command watches: its interrupt signal, cancelled at the first press
  // (at once when a press was kept); a second press kept so far ends the
  // process now. The same signal for every call.
  [[nodiscard]] wait::CancelSignal watch();

  // Holds a second press's exit back until the hold is dropped.
  [[nodiscard]] ExitHold hold_exit();

  // The run's view of the first press: its outcome once, interrupted (at
  // once when the press already came) or the failure text. One monitor at
  // a time; a newer one retires the older.
  [[nodiscard]] std::unique_ptr<InterruptMonitor> monitor();

 private:
  std::shared_ptr<InterruptState> state_;
};

class InterruptMonitor {
 public:
  InterruptMonitor(std::shared_ptr<InterruptState> state, std::uint64_t id,
                   std::shared_ptr<wait::OneShotReceiver<InterruptOutcome>> outcome)
      : state_(std::move(state)), id_(id), outcome_(std::move(outcome)) {}
  InterruptMonitor(const InterruptMonitor&) = delete;
  InterruptMonitor& operator=(const InterruptMonitor&) = delete;
  // Stops handing the outcome over; presses are handled as before.
  ~InterruptMonitor();

  // The first outcome, once. A monitor that stopped before sending one is
  // seen as a dropped sender ("install Ctrl+C handler: monitor stopped").
  [[nodiscard]] const std::shared_ptr<wait::OneShotReceiver<InterruptOutcome>>& outcome() const { return outcome_; }

 private:
  std::shared_ptr<InterruptState> state_;
  std::uint64_t id_;
  std::shared_ptr<wait::OneShotReceiver<InterruptOutcome>> outcome_;
};

// The process's watch, fed by the signal thread.
[[nodiscard]] InterruptWatch& process_interrupts();

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and starts the
// thread that takes them for `watch`. Call it before any other thread
// exists, so that every thread inherits the block. A signal the process was
// started with ignored (`nohup`) stays ignored. When that fails the signals
// keep their default actions and `watch` holds the failure.
void start_interrupt_watch(InterruptWatch& watch);

// The run's monitor over the process's watch.
[[nodiscard]] std::unique_ptr<InterruptMonitor> interrupt_monitor();

}  // namespace zorbek::cli::entry
