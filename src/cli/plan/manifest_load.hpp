#pragma once
// A workspace failure met while a saved plan is loaded becomes the planning
// error "plan.workspace" whose detail is the workspace error's message.

#include <expected>
#include <utility>

#include "cli/plan/plan_error.hpp"
#include "cli/workspace/workspace_error.hpp"

namespace zorbek::cli::plan {

template <typename T>
[[nodiscard]] std::expected<T, PlanError> manifest_load_error(std::expected<T, workspace::WorkspaceError> result) {
  if (result) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*result);
    }
  }
  return std::unexpected(plan_error(PlanError::Kind::Workspace, workspace::workspace_error_message(result.error())));
}

}  // namespace zorbek::cli::plan
