#include "cli/log/pipeline.hpp"

#include <pthread.h>

#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "cli/log/dispatcher.hpp"
#include "util/fatal.hpp"

namespace zorbek::cli::log {

void DoneSignal::notify() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  cv_.notify_all();
}

bool DoneSignal::wait_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, timeout, [&] { return done_; });
}

DiagnosticsHandle::DiagnosticsHandle(LineSender sender, std::shared_ptr<DoneSignal> done,
                                     std::shared_ptr<std::atomic<bool>> stop)
    : sender_(std::move(sender)), done_(std::move(done)), stop_(std::move(stop)) {}

void DiagnosticsHandle::shutdown() noexcept {
  if (!stop_) {
    return;
  }
  stop_->store(true, std::memory_order_release);
  std::ignore = sender_.try_send(std::string());
  std::ignore = done_->wait_for(k_diagnostics_shutdown_wait);
  sender_.release();
  done_.reset();
  stop_.reset();
}

namespace {

// The kernel keeps at most 15 bytes of a thread's name; our own texts keep the full name.
void set_thread_name(pthread_t thread, std::string_view name) noexcept {
  constexpr size_t k_kernel_name_bytes = 15;
  std::string cut(name.substr(0, k_kernel_name_bytes));
  pthread_setname_np(thread, cut.c_str());
}

}  // namespace

void set_current_thread_name(std::string_view name) noexcept { set_thread_name(pthread_self(), name); }

std::optional<DiagnosticsHandle> start_diagnostics(DiagnosticsSetup setup) {
  auto [sender, receiver] = make_line_queue(k_line_queue_capacity);
  auto done = std::make_shared<DoneSignal>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto status = std::make_shared<LiveProgressSlot>();
  // Text on a terminal, JSON lines otherwise: the writer's own lines match.
  Layout layout = setup.on_terminal ? Layout::Text : Layout::Json;
  WriterOptions options{setup.on_terminal, layout};
  try {
    std::thread writer([receiver = std::move(receiver), done, stop, status, output = setup.output, clock = setup.clock,
                        options]() mutable {
      // A write error ends the thread; it is reported nowhere. Anything the
      // loop throws is a fault of ours: the process ends on it as an
      // internal error instead of aborting.
      try {
        std::ignore = diagnostics_writer_loop(*output, receiver, *stop, *status, options, clock);
      } catch (const std::exception& error) {
        util::fatal_internal_exception("diagnostics writer failed", error);
      } catch (...) {
        util::fatal_internal("diagnostics writer failed");
      }
      { LineReceiver gone = std::move(receiver); }
      done->notify();
    });
    // Named by the creator so the name is in place before anyone can look.
    set_thread_name(writer.native_handle(), k_diagnostics_thread_name);
    writer.detach();
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  DiagnosticsHandle handle(sender, done, stop);
  DispatcherConfig config{log_filter_from_env(setup.filter_value), layout, setup.on_terminal};
  auto dispatcher = std::make_shared<Dispatcher>(std::move(config), std::move(sender), status, setup.clock);
  if (!install_dispatcher(std::move(dispatcher))) {
    handle.shutdown();
    return std::nullopt;
  }
  return handle;
}

}  // namespace zorbek::cli::log
