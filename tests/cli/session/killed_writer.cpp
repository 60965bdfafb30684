/*
 * Forks a child that dies by SIGKILL in the middle of a write transaction, and probes the file it
 * leaves behind. The child reports a setup failure by exiting with a code, which the parent tells
 * apart from death by signal once it has reaped the child.
 */
#include "killed_writer.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "cli/sqlite/sqlite.hpp"

namespace zorbek::cli::session::testing {

using sqlite::Connection;

void leave_killed_writer(const std::string& path, std::string_view writes) {
  const std::string batch(writes);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0) << "fork failed";
  if (child == 0) {
    // Only the child's own connection: nothing the parent holds is used.
    auto connection = Connection::open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    if (!connection || !connection->set_busy_timeout(5000) || !connection->execute("PRAGMA cache_size=10") ||
        !connection->execute("BEGIN IMMEDIATE") || !connection->execute(batch)) {
      ::_exit(1);
    }
    ::kill(::getpid(), SIGKILL);
    ::_exit(2);
  }
  int status = 0;
  pid_t waited = 0;
  // A signal may interrupt the wait before the child has ended, so only that error is retried.
  do {
    waited = ::waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  ASSERT_EQ(waited, child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the writer failed before it was killed (status " << status << ")";
}

bool has_hot_journal(const std::string& path) {
  auto connection = Connection::open(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
  if (!connection) {
    return false;
  }
  // SQLite looks for a journal at the first read, not on opening, and the extended code tells this
  // refusal from other read errors.
  auto read = connection->execute("SELECT count(*) FROM sqlite_schema");
  return !read && read.error().extended_code == SQLITE_READONLY_ROLLBACK;
}

}  // namespace zorbek::cli::session::testing
