/*
 * Turns the first stop signal into an outcome for the run and the next into a call of `second`.
 * One wait is pending at a time, and its handler arms another after the first signal. The sender
 * in the shared state doubles as the record of progress: once it is used up, the following signal
 * counts as the second. The mutex guards that state between the handler and the monitor's
 * destructor.
 */
#include "cli/main/interrupt.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <utility>

#include <boost/asio/signal_set.hpp>
#include <boost/system/error_code.hpp>

#include "cli/main/teardown.hpp"

namespace zorbek::cli::main {

namespace asio = boost::asio;

struct InterruptMonitor::State {
  explicit State(const asio::any_io_executor& executor) : signals(executor) {}
  std::mutex mutex;
  asio::signal_set signals;
  std::optional<OneShotSender<InterruptOutcome>> first;
  SecondInterrupt second;
  bool stopped = false;
};

namespace {

constexpr std::string_view k_install_prefix = "install Ctrl+C handler: ";

// The caller holds the state's mutex. The sender is taken out before use, so a later call finds
// none and sends nothing.
void send_first(InterruptMonitor::State& state, InterruptOutcome outcome) {
  if (state.first) {
    OneShotSender<InterruptOutcome> sender = std::move(*state.first);
    state.first.reset();
    sender.send(std::move(outcome));  // a run that no longer listens drops it
  }
}

void arm(const std::shared_ptr<InterruptMonitor::State>& state) {
  state->signals.async_wait([state](const boost::system::error_code& error, int) {
    SecondInterrupt second;
    {
      std::lock_guard lock(state->mutex);
      // A handler already queued when the monitor goes away may carry no error; `stopped` catches
      // that case.
      if (state->stopped || error == asio::error::operation_aborted) {
        return;
      }
      if (error) {
        send_first(*state, std::string(k_install_prefix) + error.message());
        return;
      }
      if (state->first) {
        send_first(*state, std::nullopt);
        arm(state);
        return;
      }
      second = state->second;
    }
    // Called after the lock is released, since it may take long or never return.
    second();
  });
}

}  // namespace

void exit_on_second_interrupt() {
  run_teardowns();
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or atexit handlers and need not flush stdio, hence the flushes
  // above.
  std::_Exit(k_interrupted_exit_code);
}

InterruptMonitor::~InterruptMonitor() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  boost::system::error_code ignored;
  state_->signals.clear(ignored);  // the default actions come back
  state_->signals.cancel(ignored);
  state_->first.reset();
}

std::unique_ptr<InterruptMonitor> interrupt_monitor(asio::any_io_executor executor, SecondInterrupt second) {
  auto state = std::make_shared<InterruptMonitor::State>(executor);
  auto [sender, receiver] = make_one_shot<InterruptOutcome>();
  state->first.emplace(std::move(sender));
  state->second = std::move(second);
  auto outcome = std::make_shared<OneShotReceiver<InterruptOutcome>>(std::move(receiver));
  {
    std::lock_guard lock(state->mutex);
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
      boost::system::error_code error;
      state->signals.add(signal, error);
      if (error) {
        send_first(*state, std::string(k_install_prefix) + error.message());
        break;
      }
    }
    // A failed install has used up the sender, and then no wait is armed.
    if (state->first) {
      arm(state);
    }
  }
  return std::make_unique<InterruptMonitor>(std::move(state), std::move(outcome));
}

}  // namespace zorbek::cli::main
