/*
 * Compares both directions against literal texts and bytes, including empty input, and checks that
 * a refused text leaves the output alone.
 */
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

TEST(HexDecode, TakesEitherCaseAndRefusesAnythingElse) {
  std::vector<uint8_t> out = {9};
  ASSERT_TRUE(hexDecode("00fFa05C", out));
  EXPECT_EQ(out, (std::vector<uint8_t>{0x00, 0xff, 0xa0, 0x5c}));
  ASSERT_TRUE(hexDecode("", out));
  EXPECT_TRUE(out.empty());
  // Refilled because decoding "" emptied it. "0", " 00" and "00 " fail on odd length; the others
  // fail on a character.
  out = {9};
  for (const char* bad : {"0", "0g", " 00", "00 ", "+1", "0x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(hexDecode(bad, out));
    EXPECT_EQ(out, std::vector<uint8_t>{9});
  }
}

}  // namespace
}  // namespace kiln
