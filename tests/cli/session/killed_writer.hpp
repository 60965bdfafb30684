#pragma once
// A database file as a writer killed inside its transaction leaves it.
//
// A child process opens the file, begins an immediate transaction and runs
// writes with a page cache far too small for them, so SQLite has already
// spilled part of them: in rollback-journal mode the original pages are in a
// hot journal and some changed pages are in the file itself; in
// write-ahead-log mode the changed pages are uncommitted frames of the log,
// with its index beside it. The child is then killed with SIGKILL before it
// commits, so nothing is closed, rolled back or checkpointed.

#include <string>
#include <string_view>

namespace zorbek::cli::session::testing {

// Runs `writes` in the killed child's transaction on `path` (which must
// exist; its journal mode is the file's own). Fails the calling test when the
// child did not die by SIGKILL, having failed before it.
void leave_killed_writer(const std::string& path, std::string_view writes);

// Whether a read-only connection refuses the file because it holds a journal
// that only a connection that may write can play back.
[[nodiscard]] bool has_hot_journal(const std::string& path);

}  // namespace zorbek::cli::session::testing
