#include "cli/entry/interrupt.hpp"

#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/entry/teardown.hpp"
#include "cli/log/pipeline.hpp"

namespace zorbek::cli::entry {

enum class InterruptMode : std::uint8_t { Undecided, Default, Exits, Watched };

struct InterruptState {
  explicit InterruptState(InterruptWatch::Actions given) : actions(std::move(given)) {}
  const InterruptWatch::Actions actions;
  std::mutex mutex;
  InterruptMode mode = InterruptMode::Undecided;
  // Presses kept while undecided, or taken while watched.
  std::uint64_t presses = 0;
  int first_signal = 0;
  std::optional<std::string> failure;
  wait::CancelSignal interrupt;
  // The current monitor's sender, until it has sent or the monitor is gone.
  std::optional<wait::OneShotSender<InterruptOutcome>> monitor;
  std::uint64_t monitor_id = 0;
  std::uint64_t holds = 0;
  bool exit_due = false;  // a second press waits for the holds
  bool exiting = false;   // one exit only: a later press changes nothing
};

namespace {

constexpr std::string_view k_install_prefix = "install Ctrl+C handler: ";
constexpr std::string_view k_signal_thread_name = "zorbek-signals";

// The three signals, but for one that whoever started us ignores (`nohup`
// ignores SIGHUP, a shell's background job SIGINT): that one stays ignored,
// as the starter asked.
sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0 || current.sa_handler != SIG_IGN) {
      sigaddset(&set, signal);
    }
  }
  return set;
}

// What a watched press leads to, worked out under the state's lock and
// done after it: a wake-up of the run or an exit may call back in.
struct WatchedPress {
  bool cancel = false;
  std::optional<wait::OneShotSender<InterruptOutcome>> tell;
  bool exit = false;
};

// Under the lock: the watched presses so far have come.
WatchedPress watched_presses(InterruptState& state) {
  WatchedPress due;
  if (state.presses == 0) {
    return due;
  }
  due.cancel = true;
  if (state.monitor) {
    due.tell = std::move(state.monitor);
    state.monitor.reset();
  }
  if (state.presses >= 2 && !state.exiting) {
    if (state.holds > 0) {
      state.exit_due = true;
    } else {
      due.exit = true;
      state.exiting = true;
    }
  }
  return due;
}

// Under the lock: a press of a command that ends on one.
WatchedPress exiting_press(InterruptState& state) {
  WatchedPress due;
  if (state.presses == 0 || state.exiting) {
    return due;
  }
  if (state.holds > 0) {
    state.exit_due = true;
  } else {
    due.exit = true;
    state.exiting = true;
  }
  return due;
}

void carry_out(InterruptState& state, WatchedPress due) {
  if (due.cancel) {
    state.interrupt.cancel();
  }
  if (due.tell) {
    due.tell->send(std::nullopt);  // a run that no longer listens drops it
  }
  if (due.exit) {
    state.actions.second_press();
  }
}

}  // namespace

void exit_on_second_interrupt() {
  run_teardowns();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(k_interrupted_exit_code);
}

void end_by_default_action(int signal) {
  // What must not outlive the process (the children of a command) goes
  // first. Then, the signal being blocked in every thread: put its default
  // back, let it through in this one and send it here, where it ends the
  // process.
  run_teardowns();
  ::signal(signal, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  std::_Exit(128 + signal);  // not reached: the three signals end the process
}

ExitHold& ExitHold::operator=(ExitHold&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void ExitHold::release() {
  std::shared_ptr<InterruptState> state = std::move(state_);
  if (!state) {
    return;
  }
  bool exit = false;
  {
    std::lock_guard lock(state->mutex);
    exit = --state->holds == 0 && state->exit_due && !state->exiting;
    state->exiting = state->exiting || exit;
  }
  if (exit) {
    state->actions.second_press();
  }
}

InterruptWatch::InterruptWatch() : InterruptWatch(Actions{}) {}

InterruptWatch::InterruptWatch(Actions actions) : state_(std::make_shared<InterruptState>(std::move(actions))) {}

void InterruptWatch::press(int signal) {
  WatchedPress due;
  bool by_default = false;
  {
    std::lock_guard lock(state_->mutex);
    switch (state_->mode) {
      case InterruptMode::Undecided:
        if (state_->presses++ == 0) {
          state_->first_signal = signal;
        }
        return;
      case InterruptMode::Default: by_default = true; break;
      case InterruptMode::Exits:
        ++state_->presses;
        due = exiting_press(*state_);
        break;
      case InterruptMode::Watched:
        ++state_->presses;
        due = watched_presses(*state_);
        break;
    }
  }
  if (by_default) {
    state_->actions.default_action(signal);
    return;
  }
  carry_out(*state_, std::move(due));
}

void InterruptWatch::fail(std::string text) {
  std::optional<wait::OneShotSender<InterruptOutcome>> tell;
  {
    std::lock_guard lock(state_->mutex);
    state_->failure = text;
    tell = std::move(state_->monitor);
    state_->monitor.reset();
  }
  if (tell) {
    tell->send(std::move(text));
  }
}

void InterruptWatch::take_default_action() {
  int kept = 0;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->mode == InterruptMode::Undecided && state_->presses > 0) {
      kept = state_->first_signal;
    }
    state_->mode = InterruptMode::Default;
    state_->presses = 0;
  }
  if (kept != 0) {
    state_->actions.default_action(kept);
  }
}

void InterruptWatch::exit_on_press() {
  WatchedPress due;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->mode == InterruptMode::Default) {
      state_->presses = 0;
    }
    state_->mode = InterruptMode::Exits;
    due = exiting_press(*state_);
  }
  carry_out(*state_, std::move(due));
}

wait::CancelSignal InterruptWatch::watch() {
  WatchedPress due;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->mode == InterruptMode::Watched) {
      return state_->interrupt;
    }
    state_->mode = InterruptMode::Watched;
    due = watched_presses(*state_);
  }
  carry_out(*state_, std::move(due));
  return state_->interrupt;
}

ExitHold InterruptWatch::hold_exit() {
  std::lock_guard lock(state_->mutex);
  ++state_->holds;
  return ExitHold(state_);
}

std::unique_ptr<InterruptMonitor> InterruptWatch::monitor() {
  auto [sender, receiver] = wait::make_one_shot<InterruptOutcome>();
  auto outcome = std::make_shared<wait::OneShotReceiver<InterruptOutcome>>(std::move(receiver));
  std::uint64_t id = 0;
  InterruptOutcome answer;
  bool answer_now = false;
  {
    std::lock_guard lock(state_->mutex);
    id = ++state_->monitor_id;
    if (state_->failure) {
      answer = state_->failure;
      answer_now = true;
    } else if (state_->mode == InterruptMode::Watched && state_->presses > 0) {
      answer_now = true;
    } else {
      state_->monitor.emplace(std::move(sender));  // retires an older monitor's
    }
  }
  if (answer_now) {
    sender.send(std::move(answer));
  }
  return std::make_unique<InterruptMonitor>(state_, id, std::move(outcome));
}

InterruptMonitor::~InterruptMonitor() {
  std::optional<wait::OneShotSender<InterruptOutcome>> dropped;
  std::lock_guard lock(state_->mutex);
  if (state_->monitor_id == id_) {
    dropped = std::move(state_->monitor);
    state_->monitor.reset();
  }
}

InterruptWatch& process_interrupts() {
  // Never destroyed: the signal thread uses it until the process ends.
  static auto* watch = new InterruptWatch();
  return *watch;
}

void start_interrupt_watch(InterruptWatch& watch) {
  const sigset_t set = stop_signals();
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); error != 0) {
    watch.fail(std::string(k_install_prefix) + std::strerror(error));
    return;
  }
  try {
    std::thread([&watch, set] {
      log::set_current_thread_name(k_signal_thread_name);
      for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) == 0) {
          watch.press(signal);
        }
      }
    }).detach();
  } catch (const std::system_error& error) {
    // Nobody would take them: they keep their default actions.
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    watch.fail(std::string(k_install_prefix) + error.what());
  }
}

std::unique_ptr<InterruptMonitor> interrupt_monitor() { return process_interrupts().monitor(); }

}  // namespace zorbek::cli::entry
