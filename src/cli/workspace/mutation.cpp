/*
 * Replaces one byte span of a file in a worker copy, once the file on disk, the manifest and the
 * candidate are found to agree. The file is read whole, checked and spliced in memory, and is
 * touched only after those checks have passed. It is then reopened for writing, overwritten in
 * place and cut to its new length. The outer function finally passes on the copy's new size, so a
 * successful write and its figure travel together.
 */
#include "cli/workspace/mutation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "cli/workspace/worker_files.hpp"
#include "core/source_encoding.hpp"
#include "platform/fd/handle_ops.hpp"
#include "util/hex.hpp"

namespace zorbek::cli::workspace {
namespace {

// Also stands for refusals that are not about the span's bounds: an id that does not match, a
// source that cannot be prepared, or a replacement its encoding does not accept.
WorkspaceError span_invalid(const std::string& path) {
  return WorkspaceError{WorkspaceError::MutationSpanInvalid{path}};
}

WorkspaceError from_candidate_error(const core::CandidateError& error, const std::string& path) {
  switch (error.kind) {
    case core::CandidateError::Kind::FileHashMismatch:
      return WorkspaceError{WorkspaceError::MutationHashMismatch{path}};
    case core::CandidateError::Kind::OriginalMismatch:
      return WorkspaceError{WorkspaceError::MutationOriginalMismatch{path}};
    default: return span_invalid(path);
  }
}

// Reads until a read returns nothing, without relying on a size asked for beforehand. With full
// reads, 70,000 bytes arrive as 65,536, then 4,464, then 0.
WorkspaceResult<std::string> read_mutation_target(platform::Sys& sys, int fd, const std::string& path) {
  std::string bytes;
  char buffer[65'536];
  std::uint64_t offset = 0;
  for (;;) {
    auto got = platform::pread_full(sys, fd, buffer, sizeof buffer, offset);
    if (!got) {
      return std::unexpected(workspace_io_error("read mutation target", path, got.error()));
    }
    if (*got == 0) {
      return bytes;
    }
    bytes.append(buffer, *got);
    offset += *got;
  }
}

}  // namespace

WorkspaceResult<MutationWrite> apply_mutation_to_worker(const WorkerRootCapability& worker,
                                                        const CopyManifest& manifest,
                                                        const core::MutationCandidate& candidate) {
  const std::string& path = candidate.path;
  const ManifestEntry* entry = manifest_lookup(manifest, path);
  if (entry == nullptr) {
    return std::unexpected(WorkspaceError{WorkspaceError::MutationTargetMissing{path}});
  }
  platform::Sys& sys = *worker.sys;
  auto target = open_mutation_target(worker, path);
  if (!target) {
    return std::unexpected(target.error());
  }
  auto bytes = read_mutation_target(sys, target->read.get(), path);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  // Two comparisons against the manifest: the candidate's recorded hash and the bytes now in the
  // copy. A file still holding an earlier mutation fails the second, so the copy has to be put
  // back before the next one is applied.
  if (candidate.file_hash != util::to_hex(entry->hash) || util::blake3(*bytes) != entry->hash) {
    return std::unexpected(WorkspaceError{WorkspaceError::MutationHashMismatch{path}});
  }
  auto prepared = core::prepare_candidate_source(*bytes);
  if (!prepared) {
    return std::unexpected(span_invalid(path));
  }
  auto id = core::validate_candidate(*prepared, core::candidate_descriptor_of(candidate));
  if (!id) {
    return std::unexpected(from_candidate_error(id.error(), path));
  }
  // The id derived from the descriptor must be the one the candidate carries; otherwise its fields
  // and its id describe different mutations.
  if (*id != candidate.id) {
    return std::unexpected(span_invalid(path));
  }
  const std::uint64_t start = candidate.span.start;
  const std::uint64_t length = candidate.span.length;
  // The first test keeps the sum from wrapping: a start of UINT64_MAX - 1 with length 4 would add
  // up to 2 and pass the second test.
  if (start > UINT64_MAX - length || start + length > bytes->size()) {
    return std::unexpected(span_invalid(path));
  }
  if (!prepared->decoding) {
    return std::unexpected(span_invalid(path));
  }
  auto replacement = core::check_mutation_text_encoding(prepared->decoding->encoding, candidate.replacement);
  if (!replacement) {
    return std::unexpected(span_invalid(path));
  }
  std::string content;
  // The span lies inside the file by now, so the subtraction cannot go below zero: 100 bytes with
  // 2 replaced by 3 gives 101.
  content.reserve(bytes->size() - length + replacement->size());
  content.append(*bytes, 0, static_cast<std::size_t>(start));
  content.append(*replacement);
  content.append(*bytes, static_cast<std::size_t>(start + length));

  // A second link would carry the mutation out of the workspace.
  auto status = platform::stat_fd(sys, target->read.get());
  if (!status) {
    return std::unexpected(workspace_io_error("write mutation target", path, status.error()));
  }
  if (status->st_nlink > 1) {
    return std::unexpected(workspace_io_error("write mutation target", path, "worker file has more than one link"));
  }
  if (auto cleared = clear_worker_file_readonly(sys, target->read.get(), path); !cleared) {
    return std::unexpected(cleared.error());
  }
  auto write =
      reopen_mutation_target(sys, target->read.get(), target->parent.handle.get(), target->parent.final_name, path);
  if (!write) {
    return std::unexpected(write.error());
  }
  // The read descriptor is given up only here because the link check, the clearing of the
  // read-only state and the reopening all use it.
  target->read = platform::UniqueFd();
  // The new content goes over the old from offset 0, then the length is set:
  // only blocks past the new end are freed (emptying the file first frees
  // them all, which costs milliseconds on a filesystem that discards freed
  // blocks).
  if (auto written = platform::pwrite_full(sys, write->get(), content.data(), content.size(), 0); !written) {
    return std::unexpected(workspace_io_error("write mutation target", path, written.error()));
  }
  // Without this a shorter result would keep the old tail: writing 98 bytes over 100 leaves the
  // last 2 in place.
  if (sys.ftruncate(write->get(), static_cast<off_t>(content.size())) != 0) {
    return std::unexpected(workspace_io_error("write mutation target", path, platform::IoError::os(errno)));
  }
  // Closed explicitly so that an error reported at close fails the mutation.
  if (auto closed = write->close(); !closed) {
    return std::unexpected(workspace_io_error("write mutation target", path, platform::IoError::os(closed.error())));
  }
  return MutationWrite{bytes->size(), content.size()};
}

WorkspaceResult<void> apply_mutation_to_copy(const WorkerWorkspace& worker, const core::MutationCandidate& candidate) {
  auto written = apply_mutation_to_worker(worker.capability(), worker.expected_inventory.files, candidate);
  if (!written) {
    return std::unexpected(written.error());
  }
  // Reached only after a complete write; a failed one returns above and no figure is handed over.
  if (worker.footprints && worker.tree) {
    // The one file rewritten in place is all that differs from the project.
    CopyFootprint held = worker.tree->footprint;
    // Clamped because the count is unsigned. A tree of 1,000 bytes whose file goes from 100 to 101
    // is held at 1,001; `held` is a copy, so the tree's own footprint stays as it was.
    held.bytes -= std::min(held.bytes, written->old_size);
    held.add_bytes(written->new_size);
    worker.footprints->settle(worker.root_id, held);
  }
  return {};
}

}  // namespace zorbek::cli::workspace
