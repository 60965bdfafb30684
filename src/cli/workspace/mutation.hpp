#pragma once
// Writing one mutation into a worker copy. Nothing is written unless the
// target is the file the plan saw: it is in the copy manifest, its current
// bytes hash to the manifest hash, the candidate names that same hash and
// validates against the current source, and its span lies inside the file.
// The file is then rewritten in place (same name, same inode); its mode
// stays writable until the next reset restores the snapshot's.

#include <cstdint>

#include "cli/workspace/manifest.hpp"
#include "cli/workspace/worker_copy.hpp"
#include "cli/workspace/worker_root.hpp"
#include "core/candidate.hpp"

namespace zorbek::cli::workspace {

// The size of the file a mutation rewrote, before and after.
struct MutationWrite {
  std::uint64_t old_size = 0;
  std::uint64_t new_size = 0;
};

[[nodiscard]] WorkspaceResult<MutationWrite> apply_mutation_to_worker(const WorkerRootCapability& worker,
                                                                      const CopyManifest& manifest,
                                                                      const core::MutationCandidate& candidate);

// Writes the mutation into a worker copy that is the project (made or
// reset since its last test) and, where a disk guard counts the copy,
// settles it at the project's figure with the rewritten file's new size.
[[nodiscard]] WorkspaceResult<void> apply_mutation_to_copy(const WorkerWorkspace& worker,
                                                           const core::MutationCandidate& candidate);

}  // namespace zorbek::cli::workspace
