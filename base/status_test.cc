/*
 * Pins down how a status behaves as a value, using a small local code enum. The cases run from a
 * default success, through failures that carry code, text and errno, to a success code that drops
 * both extras, then equality over all three parts. The last test checks the errno-to-text
 * function, first on one thread, then on four at once.
 */
#include "base/status.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace kiln {
namespace {

enum class TestCode { kOk = 0, kBroken, kMissing };
using TestStatus = Status<TestCode>;

// Nothing that allocates can promise not to throw.
static_assert(std::is_nothrow_default_constructible_v<TestStatus>);
static_assert(std::is_nothrow_move_constructible_v<TestStatus>);

TEST(StatusTest, DefaultIsSuccessWithoutText) {
  const TestStatus status;
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status.code(), TestCode::kOk);
  EXPECT_EQ(status.message(), "");
  EXPECT_EQ(status.systemError(), 0);
}

TEST(StatusTest, FailureKeepsItsCodeTextAndErrno) {
  // The last row has empty text and no errno: the code alone must make it a failure.
  const struct {
    TestStatus status;
    TestCode code;
    const char* message;
    int systemError;
  } cases[] = {{TestStatus(TestCode::kBroken, "broken"), TestCode::kBroken, "broken", 0},
               {TestStatus(TestCode::kMissing, "gone", ENOENT), TestCode::kMissing, "gone", ENOENT},
               {TestStatus(TestCode::kMissing, ""), TestCode::kMissing, "", 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_FALSE(c.status.ok());
    EXPECT_EQ(c.status.code(), c.code);
    EXPECT_EQ(c.status.message(), c.message);
    EXPECT_EQ(c.status.systemError(), c.systemError);
  }
}

TEST(StatusTest, OkCodeGivesSuccessWhateverTheText) {
  const TestStatus status(TestCode::kOk, "ignored", EIO);
  EXPECT_TRUE(status.ok());
  EXPECT_EQ(status, TestStatus());
  EXPECT_EQ(status.message(), "");
  EXPECT_EQ(status.systemError(), 0);
}

TEST(StatusTest, EqualWhenCodeTextAndErrnoAre) {
  const TestStatus a(TestCode::kBroken, "x", 1);
  EXPECT_EQ(a, TestStatus(TestCode::kBroken, "x", 1));
  EXPECT_NE(a, TestStatus(TestCode::kMissing, "x", 1));
  EXPECT_NE(a, TestStatus(TestCode::kBroken, "y", 1));
  EXPECT_NE(a, TestStatus(TestCode::kBroken, "x", 2));
  // Moving the const original would only copy it, so a copy serves as the source.
  TestStatus copy = a;
  const TestStatus moved = std::move(copy);
  EXPECT_EQ(moved, a);
}

TEST(StatusTest, SystemErrorTextIsStrerrorsOnAnyThread) {
  EXPECT_EQ(systemErrorText(ENOENT), std::strerror(ENOENT));
  EXPECT_EQ(systemErrorText(EIO), std::strerror(EIO));
  // Wording for an unknown errno varies between systems, so only some text is required.
  EXPECT_FALSE(systemErrorText(123456).empty());
  // Sized before any thread starts, so the captured references stay valid; each thread writes its
  // own string, and the joins come before the reads.
  std::vector<std::string> texts(4);
  std::vector<std::thread> threads;
  threads.reserve(texts.size());
  for (std::string& text : texts) {
    threads.emplace_back([&text] { text = systemErrorText(EACCES); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& text : texts) EXPECT_EQ(text, "Permission denied");
}

}  // namespace
}  // namespace kiln
