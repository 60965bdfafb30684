#pragma once
// A workspace failure met while a saved plan is loaded becomes the planning
// error "plan.workspace" whose detail is the workspace error's message.

#include <expected>
#include <utility>

#include "cli/plan/plan_error.hpp"
#include "cli/workspace/workspace_error.hpp"

namespace zorbek::cli::workspace {

template <typename T>
[[nodiscard]] std::expected<T, plan::PlanError> manifest_load_error(std::expected<T, WorkspaceError> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(plan::plan_error(plan::PlanError::Kind::Workspace, workspace_error_message(result.error())));
}

}  // namespace zorbek::cli::workspace
