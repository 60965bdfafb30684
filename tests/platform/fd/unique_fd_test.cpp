#include "platform/fd/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace zorbek::platform {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, OwnershipMovesAndEndsOnce) {
  auto pipe = make_cloexec_pipe();
  ASSERT_TRUE(pipe);
  const int read_end = pipe->read.get();
  EXPECT_TRUE(::fcntl(read_end, F_GETFD) & FD_CLOEXEC);
  {
    UniqueFd moved(std::move(pipe->read));
    EXPECT_FALSE(pipe->read.valid());
    EXPECT_EQ(moved.get(), read_end);
  }
  EXPECT_FALSE(is_open(read_end));  // closed by the destructor of the new owner

  const int write_end = pipe->write.release();
  EXPECT_FALSE(pipe->write.valid());
  EXPECT_TRUE(is_open(write_end));  // released: the caller owns it now
  ::close(write_end);
}

TEST(UniqueFd, CloseReportsAFailureAndLeavesTheOwnerEmpty) {
  auto pipe = make_cloexec_pipe();
  ASSERT_TRUE(pipe);
  EXPECT_TRUE(pipe->read.close());
  EXPECT_FALSE(pipe->read.valid());
  EXPECT_TRUE(pipe->read.close());  // closing an empty owner is a no-op

  // A descriptor that is already gone: close() says so with errno.
  UniqueFd stale(pipe->write.get());
  ASSERT_TRUE(pipe->write.close());
  auto closed = stale.close();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), EBADF);
}

}  // namespace
}  // namespace zorbek::platform
