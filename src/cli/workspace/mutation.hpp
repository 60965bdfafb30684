#pragma once
// Writing one mutation into a worker copy. Nothing is written unless the
// target is the file the plan saw: it is in the copy manifest, its current
// bytes hash to the manifest hash, the candidate names that same hash and
// validates against the current source, and its span lies inside the file.
// The file is then rewritten in place (same name, same inode); its mode
// stays writable until the next reset restores the snapshot's.

#include "cli/workspace/manifest.hpp"
#include "cli/workspace/worker_root.hpp"
#include "core/candidate.hpp"

namespace zorbek::cli::workspace {

[[nodiscard]] WorkspaceResult<void> apply_mutation_to_worker(const WorkerRootCapability& worker,
                                                             const CopyManifest& manifest,
                                                             const core::MutationCandidate& candidate);

}  // namespace zorbek::cli::workspace
