/*
 * Checks both directions of the hexadecimal helpers, the reading side against all 256 byte values.
 */
#include "base/hex.h"

#include <gmock/gmock.h>

#include <array>

namespace brackwen {
namespace {

TEST(HexTest, WritesTwoLowerCaseDigitsPerByteHighHalfFirst) {
  const std::array<uint8_t, 5> bytes = {0x00, 0x0f, 0xa0, 0x7e, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa07eff");
  EXPECT_EQ(to_hex({}), "");
  std::string out = "\\x";
  // Appending keeps what the string already holds, here a backslash and an x.
  append_hex(out, 0xc3);
  EXPECT_EQ(out, "\\xc3");
}

TEST(HexTest, ReadsDigitsOfEitherCaseAndNothingElse) {
  // The counter is an int because a char could not reach 256 to end the loop.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const std::optional<uint8_t> value = hex_digit_value(ch);
    if (c >= '0' && c <= '9') {
      EXPECT_EQ(value, c - '0');
    } else if (c >= 'a' && c <= 'f') {
      EXPECT_EQ(value, c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      EXPECT_EQ(value, c - 'A' + 10);
    } else {
      EXPECT_EQ(value, std::nullopt) << c;
    }
  }
}

}  // namespace
}  // namespace brackwen
