#include "cli/entry/bounded_print.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/thread_cap.hpp"

namespace zorbek::cli::entry {
namespace {

using namespace std::chrono_literals;

// Standard error as a pipe of the test's own for as long as it lives.
class CapturedStandardError {
 public:
  CapturedStandardError() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds_[1], STDERR_FILENO);
  }
  ~CapturedStandardError() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  CapturedStandardError(const CapturedStandardError&) = delete;
  CapturedStandardError& operator=(const CapturedStandardError&) = delete;

  std::string take() {
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t n = 0; (n = ::read(fds_[0], buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
  int saved_ = -1;
};

// The failure line of a process that may start no more threads is the one
// thing its user learns: it is still written, on the caller's thread.
TEST(BoundedPrint, WritesOnTheCallersThreadWhenNoThreadCanStart) {
  CapturedStandardError captured;
  const std::string line = "failure: cannot start the disk monitor\n";
  {
    auto cap = testing::thread_cap_now();
    if (!cap) {
      GTEST_SKIP() << cap.error();
    }
    print_to_standard_error(line, 2s);
  }
  EXPECT_EQ(captured.take(), line);
}

}  // namespace
}  // namespace zorbek::cli::entry
