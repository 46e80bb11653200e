#include "base/hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace kiln {
namespace {

TEST(HexEncode, TwoDigitsPerByteHighNibbleFirst) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(hexEncode(bytes), "000fa0ff5c");
  EXPECT_EQ(hexEncode(bytes, HexCase::kUpper), "000FA0FF5C");
  EXPECT_EQ(hexEncode({}), "");
}

}  // namespace
}  // namespace kiln
