#pragma once
// The test processes of a run: a `RunBaseline` or `RunMutant` effect becomes
// one test process in the worker copy it names, started with the
// environment of that copy and run under the run's limits and containment,
// and its end becomes the event that names the effect (`BaselineFinished` or
// `MutantFinished`) or the process's coded failure.
//
// The loop's signal cancels the process (it then ends as Cancelled); the
// command's interrupt can only prevent the spawn. The worker copies are read
// under the run context's lock, only for their roots.

#include <memory>

#include "cli/process/process_runtime.hpp"
#include "cli/run/executors.hpp"
#include "cli/run/run_context.hpp"

namespace zorbek::cli::run {

class RunProcessExecutor final : public ProcessExecutor {
 public:
  RunProcessExecutor(std::shared_ptr<RunContext> context, process::ProcessRuntime runtime)
      : context_(std::move(context)), runtime_(std::move(runtime)) {}

  [[nodiscard]] boost::asio::awaitable<core::RunEvent> run(core::RunEffect effect, wait::CancelSignal run_cancel,
                                                           wait::CancelSignal spawn_cancel) override;

 private:
  std::shared_ptr<RunContext> context_;
  process::ProcessRuntime runtime_;
};

}  // namespace zorbek::cli::run
