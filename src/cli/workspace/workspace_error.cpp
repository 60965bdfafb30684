/*
 * Builds workspace errors and gives them four outward forms: a readable sentence, a debug text
 * with the field names, a short code and the run error of the core. In each form `std::visit`
 * picks the branch by the alternative held in `error.value`. The sentence and the debug text name
 * every alternative and have no catch-all, so a new alternative does not compile until both handle
 * it; the code and the run error end in a generic branch that takes a new one silently. The run
 * error draws on the code and the sentence as well as on the fields.
 */
#include "cli/workspace/workspace_error.hpp"

#include <fmt/format.h>

#include "util/overloaded.hpp"

namespace zorbek::cli::workspace {
namespace {

using E = WorkspaceError;

}  // namespace

// Only the text of the system error is kept, not its number, so a caller that treats one error
// specially, as `remove_worker_path` does with ENOENT, has to test it before converting. The
// strings are copied, so the views need not outlive the call.
WorkspaceError workspace_io_error(std::string_view operation, std::string_view path, const platform::IoError& error) {
  return WorkspaceError{E::Io{std::string(operation), std::string(path), error.text()}};
}

// For failures found by a check in the code, with no system error behind them: "inspect worker
// entry", "a/b" and "worker parent is not a directory" come out as "inspect worker entry failed
// for a/b: worker parent is not a directory".
WorkspaceError workspace_io_error(std::string_view operation, std::string_view path, std::string_view message) {
  return WorkspaceError{E::Io{std::string(operation), std::string(path), std::string(message)}};
}

// `path` is for display and may not be the offending text: `remove_worker_path` passes the path to
// show, which is the root's when it was given none.
WorkspaceError invalid_path(std::string_view path) { return WorkspaceError{E::InvalidPath{std::string(path)}}; }

// Carries no numbers, so although it shares its code with the copy limit errors it becomes `Other`
// in the run error, not `CopyLimit`.
WorkspaceError copy_size_overflow() { return WorkspaceError{E::CopySizeOverflow{}}; }

// Each branch returns an owned string, also for the fixed texts, because `std::visit` needs one
// return type from all branches. Paths go in unquoted; the debug form is the one that marks where
// a text begins and ends.
std::string workspace_error_message(const WorkspaceError& error) {
  return std::visit(
      util::Overloaded{
          [](const E::RootNotDirectory& e) { return fmt::format("workspace root is not a directory: {}", e.path); },
          [](const E::ImportRootUnavailable& e) {
            // The two literals are joined into one format string with a single argument, so the
            // space after "copy" is what separates it from "exclusions".
            return fmt::format(
                "--import-root {} is unavailable in the copied worker: expected a directory; check workspace copy "
                "exclusions",
                e.path);
          },
          [](const E::ZeroWorkers&) { return std::string("workspace worker count must be non-zero"); },
          [](const E::CopySizeOverflow&) { return std::string("workspace copy size overflow"); },
          [](const E::InvalidGrant& e) {
            return fmt::format("workspace copy grant {} does not match expected aggregate {}", e.requested, e.expected);
          },
          [](const E::PreflightMismatch& e) {
            // The received id comes first, as the sentence starts from what was handed in. Both go
            // through the same function, so swapped arguments would still compile and tell the
            // reader the opposite.
            return fmt::format("workspace preflight {} does not match plan preflight {}",
                               core::effect_id_debug(e.received), core::effect_id_debug(e.expected));
          },
          [](const E::WorkerOutOfRange& e) {
            return fmt::format("worker {} is outside requested worker count {}", e.worker, e.requested_workers);
          },
          [](const E::AllowanceMismatch& e) {
            return fmt::format("workspace allowance {} does not match plan allowance {}", e.received, e.expected);
          },
          [](const E::ReservationMismatch& e) {
            return fmt::format("workspace reservation {} does not match bound reservation {}",
                               core::reservation_id_debug(e.received), core::reservation_id_debug(e.expected));
          },
          [](const E::CopyAllowanceExceeded& e) {
            // `observed` is the amount reached, not the excess: 120 bytes against an allowance of
            // 100 prints 120 and 100.
            return fmt::format("observed workspace copy reached {} bytes, allowance is {}", e.observed, e.allowance);
          },
          [](const E::OwnedWorkspaceLimit& e) {
            return fmt::format("planned owned workspace reaches {} bytes, limit is {}", e.planned, e.limit);
          },
          [](const E::WorkerAlreadyExists& e) { return fmt::format("worker {} already exists", e.worker); },
          [](const E::OriginalChanged& e) { return fmt::format("original workspace changed: {}", e.path); },
          [](const E::MutationTargetMissing& e) {
            return fmt::format("mutation target is not in the manifest: {}", e.path);
          },
          [](const E::MutationHashMismatch& e) {
            return fmt::format("mutation target hash does not match: {}", e.path);
          },
          [](const E::MutationSpanInvalid& e) { return fmt::format("mutation span is invalid: {}", e.path); },
          [](const E::MutationOriginalMismatch& e) {
            return fmt::format("mutation original bytes do not match: {}", e.path);
          },
          [](const E::WorkspaceRestore& e) {
            return fmt::format("worker restore failed for {}: {}", e.path, e.message);
          },
          [](const E::WorkerMissing& e) { return fmt::format("worker {} does not exist", e.worker); },
          [](const E::InvalidPath& e) {
            // Also shown when path removal meets a link where a directory was expected, since that
            // becomes `InvalidPath` too, so the path itself may be well formed.
            return fmt::format("workspace path is not a normalized root-relative path: {}", e.path);
          },
          [](const E::SnapshotPathCollision& e) {
            return fmt::format("workspace snapshot path collides on the destination filesystem: {}", e.path);
          },
          [](const E::TreeDepthExceeded& e) {
            // With the limit of 128 this reads "workspace tree depth exceeds limit 128: a/b". The
            // path may be that of an ancestor when the entry's own name is not valid UTF-8.
            return fmt::format("workspace tree depth exceeds limit {}: {}", e.limit, e.path);
          },
          [](const E::StatePoisoned&) { return std::string("workspace plan state was poisoned"); },
          [](const E::InvalidGlob& e) { return fmt::format("invalid workspace include/exclude glob: {}", e.text); },
          [](const E::Walk& e) { return fmt::format("workspace walk failed: {}", e.text); },
          [](const E::NonUtf8Path&) { return std::string("workspace path is not valid UTF-8"); },
          [](const E::OutsideRoot&) { return std::string("workspace path escaped its root"); },
          [](const E::PythonPath& e) { return fmt::format("cannot construct PYTHONPATH: {}", e.text); },
          [](const E::Io& e) { return fmt::format("{} failed for {}: {}", e.operation, e.path, e.message); },
      },
      error.value);
}

// Uses three shapes: the bare name without fields, `Name(text)` for some single texts and `Name {
// field: value }` for the rest. In the format strings a doubled brace prints one brace, so a
// missing worker 3 gives "WorkerMissing { worker: 3 }".
std::string workspace_error_debug(const WorkspaceError& error) {
  return std::visit(
      util::Overloaded{
          [](const E::RootNotDirectory& e) { return fmt::format("RootNotDirectory({})", core::debug_quoted(e.path)); },
          [](const E::ImportRootUnavailable& e) {
            return fmt::format("ImportRootUnavailable {{ path: {} }}", core::debug_quoted(e.path));
          },
          [](const E::ZeroWorkers&) { return std::string("ZeroWorkers"); },
          [](const E::CopySizeOverflow&) { return std::string("CopySizeOverflow"); },
          [](const E::InvalidGrant& e) {
            return fmt::format("InvalidGrant {{ requested: {}, expected: {} }}", e.requested, e.expected);
          },
          [](const E::PreflightMismatch& e) {
            // Expected comes before received here, the reverse of the sentence in
            // `workspace_error_message`, so arguments cannot be copied from one function to the
            // other without swapping.
            return fmt::format("PreflightMismatch {{ expected: {}, received: {} }}", core::effect_id_debug(e.expected),
                               core::effect_id_debug(e.received));
          },
          [](const E::WorkerOutOfRange& e) {
            return fmt::format("WorkerOutOfRange {{ worker: {}, requested_workers: {} }}", e.worker,
                               e.requested_workers);
          },
          [](const E::AllowanceMismatch& e) {
            return fmt::format("AllowanceMismatch {{ expected: {}, received: {} }}", e.expected, e.received);
          },
          [](const E::ReservationMismatch& e) {
            return fmt::format("ReservationMismatch {{ expected: {}, received: {} }}",
                               core::reservation_id_debug(e.expected), core::reservation_id_debug(e.received));
          },
          [](const E::CopyAllowanceExceeded& e) {
            return fmt::format("CopyAllowanceExceeded {{ observed: {}, allowance: {} }}", e.observed, e.allowance);
          },
          [](const E::OwnedWorkspaceLimit& e) {
            return fmt::format("OwnedWorkspaceLimit {{ planned: {}, limit: {} }}", e.planned, e.limit);
          },
          [](const E::WorkerAlreadyExists& e) { return fmt::format("WorkerAlreadyExists {{ worker: {} }}", e.worker); },
          [](const E::OriginalChanged& e) {
            return fmt::format("OriginalChanged {{ path: {} }}", core::debug_quoted(e.path));
          },
          [](const E::MutationTargetMissing& e) {
            return fmt::format("MutationTargetMissing {{ path: {} }}", core::debug_quoted(e.path));
          },
          [](const E::MutationHashMismatch& e) {
            return fmt::format("MutationHashMismatch {{ path: {} }}", core::debug_quoted(e.path));
          },
          [](const E::MutationSpanInvalid& e) {
            return fmt::format("MutationSpanInvalid {{ path: {} }}", core::debug_quoted(e.path));
          },
          [](const E::MutationOriginalMismatch& e) {
            return fmt::format("MutationOriginalMismatch {{ path: {} }}", core::debug_quoted(e.path));
          },
          [](const E::WorkspaceRestore& e) {
            // Both texts are quoted, as either may contain a comma or a brace that would blur the
            // field borders.
            return fmt::format("WorkspaceRestore {{ path: {}, message: {} }}", core::debug_quoted(e.path),
                               core::debug_quoted(e.message));
          },
          [](const E::WorkerMissing& e) { return fmt::format("WorkerMissing {{ worker: {} }}", e.worker); },
          [](const E::InvalidPath& e) { return fmt::format("InvalidPath {{ path: {} }}", core::debug_quoted(e.path)); },
          [](const E::SnapshotPathCollision& e) {
            return fmt::format("SnapshotPathCollision {{ path: {} }}", core::debug_quoted(e.path));
          },
          [](const E::TreeDepthExceeded& e) {
            return fmt::format("TreeDepthExceeded {{ path: {}, limit: {} }}", core::debug_quoted(e.path), e.limit);
          },
          [](const E::StatePoisoned&) { return std::string("StatePoisoned"); },
          [](const E::InvalidGlob& e) { return fmt::format("InvalidGlob({})", core::debug_quoted(e.text)); },
          [](const E::Walk& e) { return fmt::format("Walk({})", core::debug_quoted(e.text)); },
          [](const E::NonUtf8Path&) { return std::string("NonUtf8Path"); },
          [](const E::OutsideRoot&) { return std::string("OutsideRoot"); },
          [](const E::PythonPath& e) { return fmt::format("PythonPath({})", core::debug_quoted(e.text)); },
          [](const E::Io& e) {
            return fmt::format("Io {{ operation: {}, path: {}, message: {} }}", core::debug_quoted(e.operation),
                               core::debug_quoted(e.path), core::debug_quoted(e.message));
          },
      },
      error.value);
}

// Returns views of string literals, which live as long as the program, so the result may outlive
// `error`. Codes are coarser than alternatives: three share "workspace.copy.limit" and the four
// mutation errors share "workspace.mutation.invalid", so the code alone cannot tell them apart.
// `Io` and the others not listed, such as `StatePoisoned` and `PythonPath`, fall to the last
// branch and get "workspace.io".
std::string_view workspace_error_code(const WorkspaceError& error) {
  return std::visit(
      util::Overloaded{
          [](const E::ImportRootUnavailable&) { return std::string_view("workspace.import_root.unavailable"); },
          [](const E::CopySizeOverflow&) { return std::string_view("workspace.copy.limit"); },
          [](const E::InvalidGrant&) { return std::string_view("workspace.copy.limit"); },
          [](const E::PreflightMismatch&) { return std::string_view("workspace.preflight.mismatch"); },
          [](const E::WorkerOutOfRange&) { return std::string_view("workspace.worker.out_of_range"); },
          [](const E::AllowanceMismatch&) { return std::string_view("workspace.allowance.mismatch"); },
          [](const E::ReservationMismatch&) { return std::string_view("workspace.grant.invalid"); },
          [](const E::CopyAllowanceExceeded&) { return std::string_view("workspace.copy.limit"); },
          [](const E::OwnedWorkspaceLimit&) { return std::string_view("workspace.size.exceeded"); },
          [](const E::WorkerAlreadyExists&) { return std::string_view("workspace.worker.missing"); },
          [](const E::OriginalChanged&) { return std::string_view("workspace.original.changed"); },
          [](const E::MutationTargetMissing&) { return std::string_view("workspace.mutation.invalid"); },
          [](const E::MutationHashMismatch&) { return std::string_view("workspace.mutation.invalid"); },
          [](const E::MutationSpanInvalid&) { return std::string_view("workspace.mutation.invalid"); },
          [](const E::MutationOriginalMismatch&) { return std::string_view("workspace.mutation.invalid"); },
          [](const E::WorkspaceRestore&) { return std::string_view("workspace.restore"); },
          [](const E::WorkerMissing&) { return std::string_view("workspace.worker.missing"); },
          [](const E::InvalidPath&) { return std::string_view("workspace.path.invalid"); },
          [](const E::SnapshotPathCollision&) { return std::string_view("workspace.path.collision"); },
          [](const E::TreeDepthExceeded&) { return std::string_view("workspace.path.depth"); },
          [](const E::InvalidGlob&) { return std::string_view("workspace.glob.invalid"); },
          [](const auto&) { return std::string_view("workspace.io"); },
      },
      error.value);
}

// Keeps the fields where a branch names a specific run error and falls back to code and sentence
// elsewhere. The fields are passed by position, so their order inside the braces carries the
// meaning: a swap of two values of the same type would compile.
core::RunError workspace_error_to_run_error(const WorkspaceError& error) {
  using R = core::RunError;
  // Both texts are made before the visit, for every error, because several branches capture them;
  // the branches written `[]` cannot use them.
  const std::string message = workspace_error_message(error);
  const std::string code(workspace_error_code(error));
  return std::visit(util::Overloaded{
                        [](const E::InvalidGrant& e) {
                          // The amount goes first and the bound second, the order the other
                          // `CopyLimit` branch uses as well: requested 10 with expected 8 becomes
                          // `CopyLimit{10, 8}`.
                          return R{R::CopyLimit{e.requested, e.expected}};
                        },
                        [](const E::CopyAllowanceExceeded& e) {
                          return R{R::CopyLimit{e.observed, e.allowance}};
                        },
                        [](const E::PreflightMismatch& e) {
                          return R{R::WorkspacePreflightMismatch{e.expected, e.received}};
                        },
                        [](const E::WorkerOutOfRange& e) {
                          return R{R::WorkspaceWorkerOutOfRange{e.worker, e.requested_workers}};
                        },
                        [](const E::AllowanceMismatch& e) {
                          return R{R::WorkspaceAllowanceMismatch{e.expected, e.received}};
                        },
                        [](const E::ReservationMismatch& e) {
                          return R{R::InvalidWorkspaceGrant{e.expected, e.received}};
                        },
                        [](const E::WorkerAlreadyExists& e) { return R{R::WorkerMissing{e.worker}}; },
                        [](const E::WorkerMissing& e) { return R{R::WorkerMissing{e.worker}}; },
                        [](const E::OriginalChanged& e) { return R{R::OriginalChanged{e.path}}; },
                        [&](const E::MutationTargetMissing& e) {
                          // The four mutation errors meet in one alternative with the same code,
                          // so the sentence is the only part that still says which check failed.
                          return R{R::InvalidMutation{code, e.path, message}};
                        },
                        [&](const E::MutationHashMismatch& e) {
                          return R{R::InvalidMutation{code, e.path, message}};
                        },
                        [&](const E::MutationSpanInvalid& e) {
                          return R{R::InvalidMutation{code, e.path, message}};
                        },
                        [&](const E::MutationOriginalMismatch& e) {
                          return R{R::InvalidMutation{code, e.path, message}};
                        },
                        [](const E::WorkspaceRestore& e) {
                          // Passes the bare cause, not the finished sentence, which would repeat
                          // the path.
                          return R{R::WorkspaceRestore{e.path, e.message}};
                        },
                        [](const E::InvalidPath& e) { return R{R::InvalidWorkspacePath{e.path}}; },
                        [&](const E::Io& e) {
                          // `message` is the finished sentence here, with the operation and the
                          // path already in it, and not `e.message`, the bare cause. `code` is
                          // "workspace.io", from the generic branch of `workspace_error_code`.
                          return R{R::Io{code, e.operation, e.path, message}};
                        },
                        [&](const auto&) {
                          // Takes each alternative with no branch above, so its fields survive
                          // only inside the sentence: `TreeDepthExceeded` becomes `Other` with
                          // "workspace.path.depth" and a text that holds the limit and the path.
                          return R{R::Other{code, message}};
                        },
                    },
                    error.value);
}

}  // namespace zorbek::cli::workspace
