/*
 * Runs parse_decimal_u64 over a table of accepted, out-of-range and malformed texts.
 */
#include "base/decimal.h"

#include <gtest/gtest.h>

#include <optional>

namespace brackwen {
namespace {

// 18446744073709551615 is 2^64 - 1, so the row after it is one too large and must give no value,
// not wrap to 0.
TEST(DecimalTest, ReadsUnsignedDecimalsThatFitIn64Bits) {
  const struct {
    std::string_view text;
    std::optional<uint64_t> value;
  } cases[] = {
      {"0", 0},
      {"+42", 42},
      {"0042", 42},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"12a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_decimal_u64(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace brackwen
