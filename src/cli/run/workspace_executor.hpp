#pragma once
// The run's workspace executor: each call lends what its effect needs out of
// the run context, does the file work without holding the context's lock,
// and puts everything back before it returns, so several workers' effects
// run at once while the preflight and the cleanup hold the plan alone.

#include <memory>

#include "cli/run/executors.hpp"
#include "cli/run/run_context.hpp"

namespace zorbek::cli::run {

class RunWorkspaceExecutor final : public WorkspaceExecutor {
 public:
  explicit RunWorkspaceExecutor(std::shared_ptr<RunContext> context) : context_(std::move(context)) {}

  // Blocking; called on a blocking-pool thread. Work that ends abnormally
  // (out of memory) still gives back what it borrowed, with the failure
  // "shell.blocking_io".
  [[nodiscard]] core::RunEvent run(const core::RunEffect& effect, bool drains_proven) override;

 private:
  std::shared_ptr<RunContext> context_;
};

}  // namespace zorbek::cli::run
