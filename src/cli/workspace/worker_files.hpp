#pragma once
// Operations on single files and entries under a worker-root capability:
// reading whole, bounded or hashed; telling content from a missing file;
// opening the mutation target twice with an identity check; removing a file
// or any entry. Regular files are opened O_NONBLOCK and checked with fstat,
// so a FIFO planted in a tree never blocks a read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/workspace/worker_root.hpp"
#include "util/hash.hpp"

namespace zorbek::cli::workspace {

struct WorkerFileRead {
  enum class Kind : std::uint8_t { Content, Missing };
  Kind kind = Kind::Missing;
  std::string bytes;  // the content when `kind` is Content
  bool operator==(const WorkerFileRead&) const = default;
};

// The read family: resolve without creating, inspect the final entry,
// check the name, open read-only, require a regular file, then act; a failure
// where the entry turns out not to be a regular file is `InvalidPath`.
[[nodiscard]] WorkspaceResult<std::string> read_worker_file_bytes(const WorkerRootCapability& capability,
                                                                  std::string_view path);
// BLAKE3 in reads of 65,536 bytes.
[[nodiscard]] WorkspaceResult<util::Digest32> hash_worker_file(const WorkerRootCapability& capability,
                                                               std::string_view path);
// The open read descriptor, owned by the caller.
[[nodiscard]] WorkspaceResult<platform::UniqueFd> open_worker_file_for_read(const WorkerRootCapability& capability,
                                                                            std::string_view path);
// The same under a parent already resolved (see `WorkerParentCursor`).
[[nodiscard]] WorkspaceResult<platform::UniqueFd> open_worker_file_in_parent(platform::Sys& sys, int parent,
                                                                             const std::string& final_name,
                                                                             std::string_view path);
// At most `limit` bytes; a longer file is `Io` "read hierarchy input" with
// "exception hierarchy source byte limit exceeded". Never reads more than
// limit + 1 bytes.
[[nodiscard]] WorkspaceResult<std::string> read_worker_file_bounded(const WorkerRootCapability& capability,
                                                                    std::string_view path, std::uint64_t limit,
                                                                    std::string_view display_path);

// The whole file, or `Missing` when nothing exists at the path.
[[nodiscard]] WorkspaceResult<WorkerFileRead> worker_root_read_file(const WorkerRootCapability& capability,
                                                                    std::string_view path);
[[nodiscard]] WorkspaceResult<WorkerFileRead> worker_root_read_file_bounded(const WorkerRootCapability& capability,
                                                                            std::string_view path, std::uint64_t limit);

struct MutationTarget {
  WorkerParent parent;
  platform::UniqueFd read;
};

// Opens the target for reading under its resolved parent.
[[nodiscard]] WorkspaceResult<MutationTarget> open_mutation_target(const WorkerRootCapability& capability,
                                                                   std::string_view path);
// Opens the same name again for writing; accepted only when it is the same
// object as the read descriptor (device and inode), else `InvalidPath`.
[[nodiscard]] WorkspaceResult<platform::UniqueFd> reopen_mutation_target(platform::Sys& sys, int read_fd, int parent,
                                                                         const std::string& final_name,
                                                                         std::string_view path);

// Opens an existing file for attribute changes; none when the name is
// missing.
[[nodiscard]] WorkspaceResult<std::optional<platform::UniqueFd>> open_existing_worker_file(
    platform::Sys& sys, int parent, const std::string& final_name, std::string_view path);
// A named child directory, links not followed.
[[nodiscard]] WorkspaceResult<platform::UniqueFd> open_worker_directory(platform::Sys& sys, int parent,
                                                                        const std::string& name, std::string_view path);

// Removes the entry itself whatever its kind: a link (never its target), an
// empty directory, a FIFO.
[[nodiscard]] WorkspaceResult<void> remove_worker_entry(platform::Sys& sys, int parent, const std::string& name,
                                                        std::string_view path);

}  // namespace zorbek::cli::workspace
