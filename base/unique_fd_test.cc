/*
 * Follows real descriptors through destruction, reset, release and moves, asking the kernel
 * whether each is still open, then sends bytes through a pipe to check the write and read loops.
 */
#include "base/unique_fd.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace kiln {
namespace {

// Only EBADF means closed; another fcntl error still counts as open. The answer holds only while
// nothing else opens a descriptor, as the kernel reuses closed numbers.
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
  // After this the owner closes nothing, so the test closes the descriptor itself.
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

TEST(UniqueFd, WriteAllThenReadFullGiveTheBytesBackUpToTheEnd) {
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  const std::vector<uint8_t> bytes = {1, 2, 3, 4, 5};
  ASSERT_TRUE(writeAll(writer.get(), bytes));
  // Closed before reading: readFull wants 8 bytes and gets 5, and with the write end open it would
  // block instead of seeing the end.
  ASSERT_TRUE(writer.close());
  std::vector<uint8_t> buffer(8, 0);
  EXPECT_EQ(readFull(reader.get(), buffer), 5);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 5), bytes);
  EXPECT_EQ(readFull(-1, buffer), -1);
  EXPECT_FALSE(writeAll(-1, bytes));
}

}  // namespace
}  // namespace kiln
