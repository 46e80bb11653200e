#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kiln {
namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int freshDescriptor() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesOnDestructionAndResetButNotOnRelease) {
  int fd = freshDescriptor();
  ASSERT_GE(fd, 0);
  { UniqueFd owner(fd); }
  EXPECT_FALSE(isOpen(fd));

  fd = freshDescriptor();
  UniqueFd owner(fd);
  owner.reset();
  EXPECT_FALSE(isOpen(fd));
  EXPECT_FALSE(owner.valid());

  fd = freshDescriptor();
  owner.reset(fd);
  const int released = owner.release();
  EXPECT_EQ(released, fd);
  EXPECT_TRUE(isOpen(fd));
  EXPECT_EQ(owner.get(), -1);
  ::close(fd);
}

TEST(UniqueFd, MoveHandsOverOwnership) {
  const int fd = freshDescriptor();
  ASSERT_GE(fd, 0);
  UniqueFd first(fd);
  UniqueFd second(std::move(first));
  // NOLINTNEXTLINE(bugprone-use-after-move): the moved-from state is what is checked.
  EXPECT_FALSE(first.valid());
  EXPECT_EQ(second.get(), fd);
  UniqueFd third;
  third = std::move(second);
  EXPECT_TRUE(isOpen(fd));
  EXPECT_TRUE(third.close());
  EXPECT_FALSE(isOpen(fd));
  EXPECT_FALSE(third.close());
  EXPECT_FALSE(UniqueFd(-5).valid());
}

}  // namespace
}  // namespace kiln
