#pragma once
// The command of a test process: its arguments (Unix ones only), its
// environment and working directory, and its program found as the child
// would find it.

#include <expected>

#include "cli/process/process_request.hpp"
#include "core/run_error.hpp"
#include "platform/spawn/spawn.hpp"

namespace zorbek::cli::process::lifecycle {

// The spawn request of a test process, before the backend adds its part.
std::expected<platform::SpawnRequest, core::EffectFailed> build_command(const TestProcessRequest& request);

}  // namespace zorbek::cli::process::lifecycle
