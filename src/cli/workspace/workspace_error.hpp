#pragma once
// The one failure type of every workspace operation: worker roots, copies,
// the snapshot, mutation targets, the managed root and its cleanup. A closed
// set of variants with fixed English messages; the run turns each into a run
// error with a dotted code (`workspace_error_to_run_error`).

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "core/budget.hpp"
#include "core/run_error.hpp"
#include "platform/fd/handle_ops.hpp"

namespace zorbek::cli::workspace {

struct WorkspaceError {
  struct RootNotDirectory {
    std::string path;
    bool operator==(const RootNotDirectory&) const = default;
  };
  struct ImportRootUnavailable {
    std::string path;
    bool operator==(const ImportRootUnavailable&) const = default;
  };
  struct ZeroWorkers {
    bool operator==(const ZeroWorkers&) const = default;
  };
  struct CopySizeOverflow {
    bool operator==(const CopySizeOverflow&) const = default;
  };
  struct InvalidGrant {
    std::uint64_t requested = 0, expected = 0;
    bool operator==(const InvalidGrant&) const = default;
  };
  struct PreflightMismatch {
    core::EffectId expected, received;
    bool operator==(const PreflightMismatch&) const = default;
  };
  struct WorkerOutOfRange {
    std::uint32_t worker = 0, requested_workers = 0;
    bool operator==(const WorkerOutOfRange&) const = default;
  };
  struct AllowanceMismatch {
    std::uint64_t expected = 0, received = 0;
    bool operator==(const AllowanceMismatch&) const = default;
  };
  struct ReservationMismatch {
    core::ReservationId expected, received;
    bool operator==(const ReservationMismatch&) const = default;
  };
  struct CopyAllowanceExceeded {
    std::uint64_t observed = 0, allowance = 0;
    bool operator==(const CopyAllowanceExceeded&) const = default;
  };
  struct OwnedWorkspaceLimit {
    std::uint64_t planned = 0, limit = 0;
    bool operator==(const OwnedWorkspaceLimit&) const = default;
  };
  struct WorkerAlreadyExists {
    std::uint32_t worker = 0;
    bool operator==(const WorkerAlreadyExists&) const = default;
  };
  struct OriginalChanged {
    std::string path;
    bool operator==(const OriginalChanged&) const = default;
  };
  struct MutationTargetMissing {
    std::string path;
    bool operator==(const MutationTargetMissing&) const = default;
  };
  struct MutationHashMismatch {
    std::string path;
    bool operator==(const MutationHashMismatch&) const = default;
  };
  struct MutationSpanInvalid {
    std::string path;
    bool operator==(const MutationSpanInvalid&) const = default;
  };
  struct MutationOriginalMismatch {
    std::string path;
    bool operator==(const MutationOriginalMismatch&) const = default;
  };
  struct WorkspaceRestore {
    std::string path, message;
    bool operator==(const WorkspaceRestore&) const = default;
  };
  struct WorkerMissing {
    std::uint32_t worker = 0;
    bool operator==(const WorkerMissing&) const = default;
  };
  struct InvalidPath {
    std::string path;
    bool operator==(const InvalidPath&) const = default;
  };
  struct SnapshotPathCollision {
    std::string path;
    bool operator==(const SnapshotPathCollision&) const = default;
  };
  struct TreeDepthExceeded {
    std::string path;
    std::uint64_t limit = 0;
    bool operator==(const TreeDepthExceeded&) const = default;
  };
  struct StatePoisoned {
    bool operator==(const StatePoisoned&) const = default;
  };
  struct InvalidGlob {
    std::string text;
    bool operator==(const InvalidGlob&) const = default;
  };
  struct Walk {
    std::string text;
    bool operator==(const Walk&) const = default;
  };
  struct NonUtf8Path {
    bool operator==(const NonUtf8Path&) const = default;
  };
  struct OutsideRoot {
    bool operator==(const OutsideRoot&) const = default;
  };
  struct PythonPath {
    std::string text;
    bool operator==(const PythonPath&) const = default;
  };
  struct Io {
    std::string operation, path, message;
    bool operator==(const Io&) const = default;
  };

  std::variant<RootNotDirectory, ImportRootUnavailable, ZeroWorkers, CopySizeOverflow, InvalidGrant, PreflightMismatch,
               WorkerOutOfRange, AllowanceMismatch, ReservationMismatch, CopyAllowanceExceeded, OwnedWorkspaceLimit,
               WorkerAlreadyExists, OriginalChanged, MutationTargetMissing, MutationHashMismatch, MutationSpanInvalid,
               MutationOriginalMismatch, WorkspaceRestore, WorkerMissing, InvalidPath, SnapshotPathCollision,
               TreeDepthExceeded, StatePoisoned, InvalidGlob, Walk, NonUtf8Path, OutsideRoot, PythonPath, Io>
      value;
  bool operator==(const WorkspaceError&) const = default;
};

// `Io` with a fixed operation phrase, the path copied, and the failure
// rendered to text at once.
[[nodiscard]] WorkspaceError workspace_io_error(std::string_view operation, std::string_view path,
                                                const platform::IoError& error);
// `Io` whose message is our own text (e.g. "janitor cleanup deadline
// exceeded before claim").
[[nodiscard]] WorkspaceError workspace_io_error(std::string_view operation, std::string_view path,
                                                std::string_view message);
[[nodiscard]] WorkspaceError invalid_path(std::string_view path);
[[nodiscard]] WorkspaceError copy_size_overflow();

// The message of the variant, e.g. "workspace tree depth exceeds limit 128: a/b".
[[nodiscard]] std::string workspace_error_message(const WorkspaceError& error);
// The variant name and its named fields, e.g. `InvalidPath { path: "a" }`.
[[nodiscard]] std::string workspace_error_debug(const WorkspaceError& error);
// The dotted run code of the variant, e.g. "workspace.io".
[[nodiscard]] std::string_view workspace_error_code(const WorkspaceError& error);
// The run error this failure becomes when it ends a run step: the run's own
// kind for the variants that have one, otherwise `Io` (for `Io`) or `Other`
// with the code and the message above.
[[nodiscard]] core::RunError workspace_error_to_run_error(const WorkspaceError& error);

}  // namespace zorbek::cli::workspace
