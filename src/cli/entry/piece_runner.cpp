#include "cli/entry/piece_runner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/post.hpp>

namespace zorbek::cli::entry {
namespace {

// One call of a runner, shared by the caller and its helpers: a helper may
// start after the call has returned, finds no piece left and leaves without
// touching the pieces.
struct PieceCall {
  PieceCall(const core::Piece& work, std::size_t pieces) : piece(&work), count(pieces) {}

  // Takes pieces until none is left.
  void take() {
    for (std::size_t i = next.fetch_add(1, std::memory_order_relaxed); i < count;
         i = next.fetch_add(1, std::memory_order_relaxed)) {
      std::exception_ptr error;
      try {
        (*piece)(i);
      } catch (...) {
        error = std::current_exception();
      }
      const std::lock_guard lock(mutex);
      if (error && !first_error) {
        first_error = error;
      }
      if (++finished == count) {
        done.notify_all();
      }
    }
  }

  void wait() {
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished == count; });
  }

  const core::Piece* piece;
  const std::size_t count;
  std::atomic<std::size_t> next = 0;
  std::mutex mutex;
  std::condition_variable done;
  std::size_t finished = 0;
  std::exception_ptr first_error;
};

std::size_t machine_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 2 : n;
}

}  // namespace

core::PieceRunner make_piece_runner(StartHelper start, std::size_t threads) {
  const std::size_t width = threads != 0 ? threads : machine_threads();
  return [start = std::move(start), width](std::size_t count, const core::Piece& piece) {
    if (count == 0) {
      return;
    }
    auto call = std::make_shared<PieceCall>(piece, count);
    const std::size_t helpers = std::min(width, count) - 1;
    try {
      for (std::size_t h = 0; h < helpers; ++h) {
        start([call] { call->take(); });
      }
    } catch (...) {
      // Fewer helpers: the pieces still all run, here if nowhere else.
    }
    call->take();
    call->wait();
    if (call->first_error) {
      std::rethrow_exception(call->first_error);
    }
  };
}

core::PieceRunner blocking_piece_runner(const RuntimeHandle& runtime, std::size_t threads) {
  return make_piece_runner([pool = runtime.blocking_executor()](
                               std::function<void()> helper) { boost::asio::post(pool, std::move(helper)); },
                           threads);
}

}  // namespace zorbek::cli::entry
