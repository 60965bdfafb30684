#pragma once
// Helpers for tests of the waiting primitives: a single-threaded io_context
// driven step by step, coroutines whose outcome the test reads, and a branch
// whose readiness the test sets.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "cli/wait/select.hpp"
#include "cli/wait/subscription.hpp"

namespace zorbek::cli::wait::testing {

template <typename T>
struct Outcome {
  bool done = false;
  std::optional<T> value;
  std::exception_ptr error;
};

struct Nothing {
  bool operator==(const Nothing&) const = default;
};

template <typename T>
std::shared_ptr<Outcome<T>> spawn(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto outcome = std::make_shared<Outcome<T>>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr error, T value) {
    outcome->done = true;
    outcome->error = error;
    if (!error) {
      outcome->value.emplace(std::move(value));
    }
  });
  return outcome;
}

inline std::shared_ptr<Outcome<Nothing>> spawn(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  auto outcome = std::make_shared<Outcome<Nothing>>();
  boost::asio::co_spawn(io, std::move(task), [outcome](std::exception_ptr error) {
    outcome->done = true;
    outcome->error = error;
    if (!error) {
      outcome->value.emplace();
    }
  });
  return outcome;
}

// Runs every handler that is ready, without blocking.
inline void settle(boost::asio::io_context& io) {
  io.restart();
  io.poll();
}

// A source whose readiness the test sets; counts polls and takes.
struct FlagSource {
  bool ready = false;
  int polls = 0;
  int takes = 0;
  Notifier notifier;
  void set() {
    ready = true;
    notifier.notify_all();
  }
};

class FlagBranch {
 public:
  using result_type = int;
  FlagBranch(FlagSource& source, int tag) : source_(&source), tag_(tag) {}
  [[nodiscard]] bool enabled() const { return true; }
  [[nodiscard]] bool ready() const {
    ++source_->polls;
    return source_->ready;
  }
  [[nodiscard]] int take() const {
    ++source_->takes;
    source_->ready = false;
    return tag_;
  }
  [[nodiscard]] Subscription subscribe(std::function<void()> wake) const {
    return source_->notifier.subscribe(std::move(wake));
  }

 private:
  FlagSource* source_;
  int tag_;
};

}  // namespace zorbek::cli::wait::testing
