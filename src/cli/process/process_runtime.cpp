#include "cli/process/process_runtime.hpp"

#include <algorithm>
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
                        ProcessTimings{}};
}

boost::asio::any_io_executor reserved_process_executor() {
  // Deliberately never destroyed (see the header).
  static auto* pool = new boost::asio::thread_pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return pool->get_executor();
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
