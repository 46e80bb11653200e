// The keys embedded by cmake/embed_trusted_keys.cmake, as this test is built: the raw key of
// RFC 8032 test 1 in hexadecimal, then the PEM public key file of the test publisher.
#include "jni/trusted_keys.h"

#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kiln {
namespace {

TEST(TrustedKeysTest, EmbeddedHexAndPemKeysAreRequiredAndParsed) {
  const TrustedKeys& trusted = builtInTrustedKeys();
  EXPECT_TRUE(trusted.required);
  ASSERT_EQ(builtInTrustedKeyTexts().size(), 2u);
  ASSERT_EQ(trusted.keys.size(), 2u);
  EXPECT_EQ(trusted.keys[0].idText(), "21fe31dfa154a261");
  std::optional<Ed25519PublicKey> publisher =
      Ed25519PublicKey::fromText(fixtures::readFile(AMSCAN_TEST_PUBLISHER_PUBLIC));
  ASSERT_TRUE(publisher);
  EXPECT_EQ(trusted.keys[1], *publisher);
}

}  // namespace
}  // namespace kiln
