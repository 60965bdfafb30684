/*
 * Runs the program's coroutines on one io_context shared by several worker threads, and blocking
 * work on a separate pool. Creation starts both sets of threads, and an exception that escapes a
 * handler on either ends the process. The caller's thread is in neither set: it hands in the
 * command body and sleeps on a future. A process-wide slot, filled once before the body starts,
 * lets other code reach the runtime.
 */
#include "cli/entry/runtime.hpp"

#include <algorithm>
#include <exception>
#include <optional>
#include <system_error>

#include <boost/asio/use_future.hpp>

#include "cli/log/pipeline.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::entry {
namespace {

constexpr std::string_view k_worker_thread_name = "zorbek-runtime";
constexpr std::string_view k_blocking_thread_name = "zorbek-blocking";

// Allocated and never freed, so threads still running while the process ends can read it. There is
// no lock: the slot must be filled before other threads look at it.
std::optional<RuntimeHandle>& async_runtime_slot() {
  static auto* slot = new std::optional<RuntimeHandle>();
  return *slot;
}

std::size_t hardware_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

// A handler that throws out of the runtime is a bug in our code: end the
// process as an internal error instead of letting the thread die.
template <typename Run>
void run_guarded(Run run) {
  try {
    run();
  } catch (const std::exception& e) {
    util::fatal_internal(std::string("runtime task failed: ") + e.what());
  } catch (...) {
    util::fatal_internal("runtime task failed");
  }
}

}  // namespace

// The work guard keeps `run()` from returning while no task is queued. The pool starts with no
// threads of its own; `create` attaches ones it has named and guarded.
Runtime::Runtime() : work_(io_.get_executor()), blocking_(0) {}

std::expected<std::unique_ptr<Runtime>, RuntimeError> Runtime::create(RuntimeOptions options) {
  std::size_t workers =
      options.worker_threads != 0 ? options.worker_threads : std::max<std::size_t>(2, hardware_threads());
  // With 2 hardware threads, twice that is 4, raised to 8; with 16 it is 32.
  std::size_t blocking =
      options.blocking_threads != 0 ? options.blocking_threads : std::max<std::size_t>(8, 2 * hardware_threads());
  std::unique_ptr<Runtime> runtime(new Runtime());
  try {
    for (std::size_t i = 0; i < workers; ++i) {
      runtime->workers_.emplace_back([io = &runtime->io_] {
        log::set_current_thread_name(k_worker_thread_name);
        run_guarded([io] { io->run(); });
      });
    }
    for (std::size_t i = 0; i < blocking; ++i) {
      runtime->blocking_threads_.emplace_back([pool = &runtime->blocking_] {
        log::set_current_thread_name(k_blocking_thread_name);
        run_guarded([pool] { pool->attach(); });
      });
    }
  } catch (const std::system_error& e) {
    // Threads already started must be joined first, as destroying a joinable `std::thread`
    // terminates the process.
    runtime->stop_and_join();
    return std::unexpected(RuntimeError{std::string("cannot start runtime threads: ") + e.what()});
  }
  return runtime;
}

Runtime::~Runtime() { stop_and_join(); }

// Both stops come before the joins, or the threads would never leave their loops. A second call
// finds empty vectors and does nothing.
void Runtime::stop_and_join() noexcept {
  work_.reset();
  io_.stop();
  blocking_.stop();
  for (auto* threads : {&workers_, &blocking_threads_}) {
    for (auto& t : *threads) {
      if (t.joinable()) {
        t.join();
      }
    }
    threads->clear();
  }
}

// An exception of `body` travels through the future, so it reaches the caller and not
// `run_guarded`. Calling this from a worker would block that worker until `body` ends.
int Runtime::block_on(boost::asio::awaitable<int> body) {
  auto result = boost::asio::co_spawn(io_, std::move(body), boost::asio::use_future);
  return result.get();
}

void install_async_runtime(RuntimeHandle handle) {
  auto& slot = async_runtime_slot();
  ZORBEK_ASSERT(!slot.has_value());
  slot.emplace(handle);
}

RuntimeHandle async_runtime() {
  const auto& slot = async_runtime_slot();
  if (!slot) {
    util::fatal_internal("the asynchronous runtime is not running");
  }
  return *slot;
}

}  // namespace zorbek::cli::entry
