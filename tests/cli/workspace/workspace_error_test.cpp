/*
 * Pins down how workspace errors are turned into user-facing text, stable code strings and the
 * run-level and plan-level errors that callers see. One table drives the message, the code and the
 * code that survives conversion to a run error. A second test compares whole run errors, so fields
 * lost or reordered in the conversion show up even where the code still matches. The last test
 * covers the adapter that passes a successful load through and wraps a failure as a plan error.
 */
#include "cli/workspace/workspace_error.hpp"

#include "cli/plan/manifest_load.hpp"

#include <gtest/gtest.h>

namespace zorbek::cli::workspace {
namespace {

using E = WorkspaceError;

// The code is checked twice per row, on the workspace error itself and on the run error made from
// it, so both routes have to agree on one string.
struct Row {
  WorkspaceError error;
  std::string message;
  std::string code;
};

TEST(WorkspaceError, MessagesAndRunCodes) {
  // In the mismatch errors the plan's or bound value comes first in the initializer but last in
  // the text: AllowanceMismatch{10, 20} reads "allowance 20 does not match plan allowance 10". The
  // ENOENT row also fixes the system's own wording and its error number 2. Several unrelated
  // errors share "workspace.io", so the code alone does not identify the error.
  const std::vector<Row> rows = {
      {{E::TreeDepthExceeded{"a/b", 128}}, "workspace tree depth exceeds limit 128: a/b", "workspace.path.depth"},
      {{E::PreflightMismatch{core::EffectId{1}, core::EffectId{2}}},
       "workspace preflight EffectId(2) does not match plan preflight EffectId(1)",
       "workspace.preflight.mismatch"},
      {{E::ReservationMismatch{core::ReservationId{3}, core::ReservationId{4}}},
       "workspace reservation ReservationId(4) does not match bound reservation ReservationId(3)",
       "workspace.grant.invalid"},
      {{E::AllowanceMismatch{10, 20}},
       "workspace allowance 20 does not match plan allowance 10",
       "workspace.allowance.mismatch"},
      {{E::RootNotDirectory{"/r"}}, "workspace root is not a directory: /r", "workspace.io"},
      {{E::ZeroWorkers{}}, "workspace worker count must be non-zero", "workspace.io"},
      {{E::StatePoisoned{}}, "workspace plan state was poisoned", "workspace.io"},
      {{E::Walk{"boom"}}, "workspace walk failed: boom", "workspace.io"},
      {{E::NonUtf8Path{}}, "workspace path is not valid UTF-8", "workspace.io"},
      {{E::OutsideRoot{}}, "workspace path escaped its root", "workspace.io"},
      {{E::PythonPath{"x"}}, "cannot construct PYTHONPATH: x", "workspace.io"},
      {{E::CopySizeOverflow{}}, "workspace copy size overflow", "workspace.copy.limit"},
      {{E::OwnedWorkspaceLimit{5, 4}},
       "planned owned workspace reaches 5 bytes, limit is 4",
       "workspace.size.exceeded"},
      {{E::SnapshotPathCollision{"A"}},
       "workspace snapshot path collides on the destination filesystem: A",
       "workspace.path.collision"},
      {{E::InvalidGlob{"[a"}}, "invalid workspace include/exclude glob: [a", "workspace.glob.invalid"},
      {{E::ImportRootUnavailable{"src"}},
       "--import-root src is unavailable in the copied worker: expected a directory; check workspace copy exclusions",
       "workspace.import_root.unavailable"},
      {workspace_io_error("read hierarchy input", "a.py", "exception hierarchy source byte limit exceeded"),
       "read hierarchy input failed for a.py: exception hierarchy source byte limit exceeded", "workspace.io"},
      {workspace_io_error("open worker root", "/x", platform::IoError::os(ENOENT)),
       "open worker root failed for /x: No such file or directory (os error 2)", "workspace.io"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(workspace_error_message(row.error), row.message);
    EXPECT_EQ(workspace_error_code(row.error), row.code) << row.message;
    // Conversion may pick a different run error type, but the code must come out unchanged.
    EXPECT_EQ(core::run_error_code(workspace_error_to_run_error(row.error)), row.code) << row.message;
  }
}

TEST(WorkspaceError, DedicatedRunErrorsKeepTheirFields) {
  using R = core::RunError;
  EXPECT_EQ(workspace_error_to_run_error({E::WorkerAlreadyExists{3}}), (R{R::WorkerMissing{3}}));
  EXPECT_EQ(workspace_error_to_run_error({E::CopyAllowanceExceeded{9, 8}}), (R{R::CopyLimit{9, 8}}));
  // InvalidGrant and CopyAllowanceExceeded both become CopyLimit with their two numbers in the
  // same order, so the run error no longer tells which one occurred.
  EXPECT_EQ(workspace_error_to_run_error({E::InvalidGrant{7, 6}}), (R{R::CopyLimit{7, 6}}));
  EXPECT_EQ(workspace_error_to_run_error({E::InvalidPath{"a"}}), (R{R::InvalidWorkspacePath{"a"}}));
  // The path is kept as its own field and also appears inside the rendered message.
  EXPECT_EQ(workspace_error_to_run_error({E::MutationSpanInvalid{"m.py"}}),
            (R{R::InvalidMutation{"workspace.mutation.invalid", "m.py", "mutation span is invalid: m.py"}}));
  EXPECT_EQ(workspace_error_to_run_error(workspace_io_error("open worker root", "/r", "gone")),
            (R{R::Io{"workspace.io", "open worker root", "/r", "open worker root failed for /r: gone"}}));
  // An error with no fields of its own to keep travels as Other, reduced to its code and message.
  EXPECT_EQ(workspace_error_to_run_error({E::ZeroWorkers{}}),
            (R{R::Other{"workspace.io", "workspace worker count must be non-zero"}}));
}

TEST(WorkspaceError, ManifestLoadCarriesTheMessageAsPlanDetail) {
  std::expected<int, WorkspaceError> ok = 5;
  EXPECT_EQ(plan::manifest_load_error(ok), 5);
  // The failed load keeps just its message as the plan error's detail; the kind Workspace replaces
  // the more specific code.
  std::expected<int, WorkspaceError> failed = std::unexpected(WorkspaceError{E::OutsideRoot{}});
  auto error = plan::manifest_load_error(failed);
  // Calling error() on an expected that holds a value is undefined, so the test has to stop here
  // if the load succeeded.
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error(), plan::plan_error(plan::PlanError::Kind::Workspace, "workspace path escaped its root"));
}

}  // namespace
}  // namespace zorbek::cli::workspace
