#include "cli/process/process_runtime.hpp"

#include <algorithm>
#include <mutex>
#include <system_error>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace zorbek::cli::process {

ProcessRuntime process_runtime_new(ResourceBackend backend, std::string output_dir) {
  return ProcessRuntime{std::move(output_dir),
                        std::move(backend),
                        std::make_shared<std::atomic<std::uint64_t>>(0),
                        std::make_shared<std::atomic<std::uint64_t>>(0),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<std::atomic<bool>>(false),
                        std::make_shared<platform::SystemProcessSpawner>(),
                        nullptr,
                        {},
                        ProcessTimings{},
                        std::make_shared<ProcessCounts>()};
}

namespace {

// The pool starts no thread of its own: the threads that serve it are
// started here one by one, so that a process that may start no more of them
// keeps those it has. (A pool that starts its threads itself and fails
// halfway waits for the started ones, which never end, for ever.)
struct ReservedPool {
  std::mutex mutex;
  boost::asio::thread_pool pool{0};
  std::size_t threads = 0;
};

}  // namespace

boost::asio::any_io_executor reserved_process_executor() {
  // Deliberately never destroyed (see the header).
  static auto* reserved = new ReservedPool();
  const std::lock_guard hold(reserved->mutex);
  if (reserved->threads == 0) {
    const std::size_t wanted = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    for (std::size_t i = 0; i < wanted; ++i) {
      try {
        std::thread([pool = &reserved->pool] { pool->attach(); }).detach();
      } catch (const std::system_error&) {
        if (reserved->threads == 0) {
          throw;  // nothing would run what is sent here; the next call tries again
        }
        break;
      }
      ++reserved->threads;
    }
  }
  return reserved->pool.get_executor();
}

core::ResourceControl resource_control_for_backend(const ProcessRuntime& runtime) {
  auto mechanism = runtime.backend ? runtime.backend->mechanism() : platform::JobMechanism::portable;
  const bool isolated = runtime.backend && runtime.backend->isolation() != platform::ChildIsolation::none;
  return core::ResourceControl{
      std::string(platform::job_mechanism_name(mechanism)),
      platform::job_mechanism_is_hard(mechanism) ? core::ResourceMode::hard : core::ResourceMode::best_effort,
      isolated ? "pid_namespace" : "", isolated ? "own_copy" : ""};
}

}  // namespace zorbek::cli::process
