#pragma once
// The asynchronous runtime: one io_context run by several worker threads
// ("zorbek-runtime"), plus a separate pool of threads ("zorbek-blocking") for
// work that blocks (analysis, Git, SQLite, file trees).
//
// The process builds one runtime at start and never tears it down: it ends
// with _Exit while the threads still run. Other code reaches it through
// `async_runtime()`, or through a handle it was given.

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zorbek::cli::entry {

struct RuntimeOptions {
  std::size_t worker_threads = 0;    // 0: the machine's hardware threads, at least 2
  std::size_t blocking_threads = 0;  // 0: twice the hardware threads, at least 8
};

struct RuntimeError {
  std::string message;
};

// A cheap, copyable view of the runtime for code that spawns work on it.
class RuntimeHandle {
 public:
  RuntimeHandle(boost::asio::io_context::executor_type executor, boost::asio::thread_pool* blocking)
      : executor_(executor), blocking_(blocking) {}

  // The executor of the asynchronous tasks (timers, sockets, coroutines).
  [[nodiscard]] boost::asio::any_io_executor executor() const { return executor_; }
  // The executor of the blocking pool.
  [[nodiscard]] boost::asio::thread_pool::executor_type blocking_executor() const { return blocking_->get_executor(); }

  // Runs `work` on the blocking pool and completes with its result (or its
  // exception) back on the awaiting coroutine's executor. The job owns
  // `work`: once started it runs to its end even when the awaiting task is
  // dropped, so `work` must own (or share) everything it touches.
  template <typename F>
  [[nodiscard]] boost::asio::awaitable<std::invoke_result_t<F&>> spawn_blocking(F work) const;

 private:
  boost::asio::io_context::executor_type executor_;
  boost::asio::thread_pool* blocking_;
};

class Runtime {
 public:
  // Starts every thread; fails when a thread cannot be created.
  [[nodiscard]] static std::expected<std::unique_ptr<Runtime>, RuntimeError> create(RuntimeOptions options = {});
  // Stops and joins all threads. The program never calls it; tests do.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  [[nodiscard]] RuntimeHandle handle() { return RuntimeHandle(io_.get_executor(), &blocking_); }
  // Runs `body` on the runtime and blocks the calling thread until it yields
  // its result; an exception of the body is rethrown here.
  int block_on(boost::asio::awaitable<int> body);

  [[nodiscard]] std::size_t worker_count() const noexcept { return workers_.size(); }
  [[nodiscard]] std::size_t blocking_count() const noexcept { return blocking_threads_.size(); }

 private:
  Runtime();
  void stop_and_join() noexcept;

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;
};

namespace detail {

// The job of spawn_blocking. `work` is a parameter, so it lives in this
// coroutine's own frame for as long as the job runs, never in a closure that
// could die before the job starts.
template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking_job(F work) {
  co_return std::invoke(work);
}

}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&>> RuntimeHandle::spawn_blocking(F work) const {
  // A named awaitable, never a temporary inside co_await: GCC 12 destroys
  // such temporaries twice.
  auto job = detail::run_blocking_job(std::move(work));
  // The job is not tied to the awaiter's cancellation: a job that heard of it
  // would finish its work and then throw on the pool thread, which ends the
  // process. A cancelled awaiter sees its cancellation at its next wait.
  co_return co_await boost::asio::co_spawn(
      blocking_executor(), std::move(job),
      boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable));
}

// Makes `handle` the runtime of the process; set once at start.
void install_async_runtime(RuntimeHandle handle);
// The runtime of the process; a fatal internal error when none is installed.
[[nodiscard]] RuntimeHandle async_runtime();

}  // namespace zorbek::cli::entry
