#pragma once
// The start of a held child: everything it reads between the clone and its
// exec of the held-child program, built before the clone (it allocates
// nothing and calls no libc), the clone itself, and the held process that
// comes of it.

#include <expected>
#include <memory>

#include "platform/spawn/held_process.hpp"
#include "platform/spawn/spawn.hpp"

namespace zorbek::platform {

// Starts a held child for `request`, checked already; for an isolated one,
// an init that waits for its test on the gate (`blank_init`). Returns once
// the child runs the held-child program (or has ended), before any answer.
[[nodiscard]] std::expected<std::unique_ptr<SystemHeldProcess>, SpawnError> start_held(
    const SpawnRequest& request, const std::shared_ptr<ChildSignals>& signals);

}  // namespace zorbek::platform
