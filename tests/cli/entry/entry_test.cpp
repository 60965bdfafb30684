/*
 * Checks process-wide state: the three standard descriptors, the handling of SIGPIPE and the name
 * of the diagnostics thread. Descriptor cases run in a forked child, which reports through its
 * exit status, so the test runner keeps its own input and output. The other tests run in the
 * runner's process itself.
 */
#include "cli/entry/entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli/log/pipeline.hpp"

namespace zorbek::cli::entry {
namespace {

// Compares device numbers, so it recognises the null device by what is open and not by a path. A
// closed descriptor gives false.
bool is_dev_null(int fd) {
  struct stat of_fd {};
  struct stat null {};
  return ::fstat(fd, &of_fd) == 0 && ::stat("/dev/null", &null) == 0 && S_ISCHR(of_fd.st_mode) &&
         of_fd.st_rdev == null.st_rdev;
}

// Runs `body` in a child process and returns its exit status (0: passed).
template <typename Body>
int in_child(Body body) {
  pid_t pid = ::fork();
  // The child leaves through _exit so that it neither runs the runner's exit handlers nor flushes
  // buffers copied by the fork.
  if (pid == 0) {
    ::_exit(body() ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal gives 100, distinct from the 0 and 1 that the body can produce.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST(EntryTest, ClosedStandardDescriptorsAreReopenedOnDevNullAndOutputsStillRefuseWrites) {
  struct Case {
    const char* name;
    std::vector<int> closed;
  };
  for (const Case& c :
       {Case{"stdout", {1}}, Case{"stdin and stderr", {0, 2}}, Case{"all three", {0, 1, 2}}, Case{"none", {}}}) {
    SCOPED_TRACE(c.name);
    // The body returns a bool because a failed expectation inside the child would not reach the
    // parent's test result.
    int status = in_child([&] {
      // Point the open ones at a pipe first, so "left alone" is visible.
      int fds[2];
      if (::pipe(fds) != 0) {
        return false;
      }
      for (int fd = 0; fd <= 2; ++fd) {
        ::dup2(fds[1], fd);
      }
      for (int fd : c.closed) {
        ::close(fd);
      }
      if (!reopen_closed_standard_descriptors()) {
        return false;
      }
      for (int fd = 0; fd <= 2; ++fd) {
        bool was_closed = std::find(c.closed.begin(), c.closed.end(), fd) != c.closed.end();
        struct stat st {};
        // Each descriptor must be open, be the null device exactly when it had been closed, and
        // otherwise still be the pipe set up above.
        if (::fstat(fd, &st) != 0 || is_dev_null(fd) != was_closed || (!was_closed && !S_ISFIFO(st.st_mode))) {
          return false;
        }
        // A closed output stays one that refuses writes; a closed input
        // reads as empty.
        char byte = 'x';
        // Cleared so that an EBADF left by an earlier call cannot pass for the result of this
        // write.
        errno = 0;
        if (was_closed && fd != STDIN_FILENO && (::write(fd, &byte, 1) != -1 || errno != EBADF)) {
          return false;
        }
        if (was_closed && fd == STDIN_FILENO && ::read(fd, &byte, 1) != 0) {
          return false;
        }
      }
      return true;
    });
    EXPECT_EQ(status, 0);
  }
}

// With no reader left, the default SIGPIPE action would kill the process before write could
// return. An ignored signal is inherited across exec, whereas a handler is reset to the default
// there, hence the last check.
TEST(EntryTest, WriteToABrokenPipeIsAnError) {
  make_broken_pipes_errors();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
  struct sigaction current {};
  ::sigaction(SIGPIPE, nullptr, &current);
  EXPECT_NE(current.sa_handler, SIG_IGN) << "an ignored SIGPIPE would stay ignored in programs we start";
}

// Linux keeps at most 15 characters of a thread name, and "zorbek-diagnost" is exactly 15 long.
// The thread has to be running during the scan of the task directory, so shutdown comes last.
TEST(EntryTest, DiagnosticsThreadCarriesItsNameCutByTheKernel) {
  auto handle = log::start_diagnostics(log::DiagnosticsSetup{});
  ASSERT_TRUE(handle);
  bool found = false;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    found = found || name == "zorbek-diagnost";
  }
  EXPECT_TRUE(found);
  handle->shutdown();
}

}  // namespace
}  // namespace zorbek::cli::entry
