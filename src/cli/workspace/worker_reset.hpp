#pragma once
// The parts of a worker copy's reset that its creation shares: the first
// stamps of a copy just made and the directory modes of the project.

#include "cli/workspace/worker_copy.hpp"

namespace zorbek::cli::workspace {

// Stamps the files and directories of a worker copy just made: each file is
// the snapshot file's copy as long as it is still a file of its own with the
// recorded size and mode, each directory holds the snapshot's names. Stamps
// are only a shortcut, so a failed walk leaves none.
void stamp_new_worker(WorkerWorkspace& worker);

// Gives every directory of the copy the mode its project directory has,
// deepest first.
[[nodiscard]] WorkspaceResult<void> apply_all_directory_modes(const WorkerWorkspace& worker);

}  // namespace zorbek::cli::workspace
