/*
 * Checks the translation of hex signature patterns into a byte regex plus one fixed literal and
 * the most bytes that can lie before and after it. One table holds patterns that translate and
 * another holds patterns that are refused with a reason, so a new element form needs a row in one
 * of them. The remaining tests pin down which 16 bytes of a long fixed run become the literal, and
 * how a single byte element or nibble is written.
 */
#include "ndb/hex_pattern.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/hex.h"

namespace brackwen {
namespace {

using ::testing::ElementsAre;

// Goes through a list of values because a plain string literal would be cut at its first zero
// byte, as in 4d 5a 90 00.
std::string bytes(std::initializer_list<uint8_t> values) {
  return std::string(values.begin(), values.end());
}

// The counts in before and after are compared only when bounded is true; rows with an open gap
// carry numbers that nothing reads.
struct TranslationCase {
  std::string pattern;
  std::string regex;
  std::string literal;
  bool bounded;
  uint64_t before;
  uint64_t after;
};

TEST(HexPatternTest, TranslatesEveryElementForm) {
  const std::string any = "[\\x00-\\xff]";
  const TranslationCase cases[] = {
      {"4142434445", "(?s-u)\\x41\\x42\\x43\\x44\\x45", "ABCDE", true, 0, 0},
      {"41424344{2-4}4546??47",
       "(?s-u)\\x41\\x42\\x43\\x44" + any + "{2,4}\\x45\\x46" + any + "\\x47", "ABCD", true, 0, 8},
      {"4142*43444546", "(?s-u)\\x41\\x42" + any + "*?\\x43\\x44\\x45\\x46", "CDEF", false, 2, 0},
      {"41424344(4546|47)", "(?s-u)\\x41\\x42\\x43\\x44(?:\\x45\\x46|\\x47)", "ABCD", true, 0, 2},
      // Upper and lower case digits; nibble classes on both sides.
      {"4d5A9000a??b",
       "(?s-u)\\x4d\\x5a\\x90\\x00[\\xa0-\\xaf]["
       "\\x0b\\x1b\\x2b\\x3b\\x4b\\x5b\\x6b\\x7b\\x8b\\x9b\\xab\\xbb\\xcb\\xdb\\xeb\\xfb]",
       bytes({0x4d, 0x5a, 0x90, 0x00}), true, 0, 2},
      // Gaps in both bracket styles and all four shapes; numbers written back plainly.
      {"{+007}41424344", "(?s-u)" + any + "{7}\\x41\\x42\\x43\\x44", "ABCD", true, 7, 0},
      {"[-3]41424344[2-]", "(?s-u)" + any + "{0,3}\\x41\\x42\\x43\\x44" + any + "{2,}", "ABCD",
       false, 3, 0},
      {"41424344{ 1 - 256 }", "(?s-u)\\x41\\x42\\x43\\x44" + any + "{1,256}", "ABCD", true, 0, 256},
      {"41424344{-0}[3-3]", "(?s-u)\\x41\\x42\\x43\\x44" + any + "{0,0}" + any + "{3,3}", "ABCD",
       true, 0, 3},
      // Alternatives count at their longest, may hold wildcards, and split runs.
      {"(41|4243?"
       "?)44454647",
       "(?s-u)(?:\\x41|\\x42\\x43" + any + ")\\x44\\x45\\x46\\x47", "DEFG", true, 3, 0},
      // On equal length the earlier run stays best.
      {"41424344??45464748", "(?s-u)\\x41\\x42\\x43\\x44" + any + "\\x45\\x46\\x47\\x48", "ABCD",
       true, 0, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto translated = translate_hex_pattern(c.pattern);
    ASSERT_TRUE(translated.has_value()) << static_cast<int>(translated.error());
    EXPECT_EQ(translated->regex, c.regex);
    EXPECT_EQ(translated->literal, c.literal);
    EXPECT_EQ(translated->bounded, c.bounded);
    // A star or a gap without an upper end leaves no largest distance, so there is nothing to
    // compare.
    if (c.bounded) {
      EXPECT_EQ(translated->before, c.before);
      EXPECT_EQ(translated->after, c.after);
    }
  }
}

TEST(HexPatternTest, LongRunsGiveTheWindowWithTheMostDistinctBytes) {
  // 00 00 00 01 02 .. 11: the first window with 16 distinct values starts at the third byte.
  std::string run = bytes({0, 0});
  // The run is 2 + 18 = 20 bytes long. A window starting at the second byte still holds 00 twice
  // and has 15 distinct values; the one at the third byte holds 00 to 0f, which leaves 2 bytes on
  // each side.
  for (int value = 0; value <= 0x11; ++value) run += static_cast<char>(value);
  std::string pattern;
  for (char c : run) append_hex(pattern, static_cast<uint8_t>(c));
  auto translated = translate_hex_pattern(pattern);
  ASSERT_TRUE(translated.has_value());
  EXPECT_EQ(translated->literal, run.substr(2, 16));
  EXPECT_EQ(translated->before, 2u);
  EXPECT_EQ(translated->after, 2u);

  // No window is all distinct: the first with the highest count wins.
  auto repeated = translate_hex_pattern("41414141414141414141414141414141414141414243");
  // The 6 bytes before the window are all A. Only the last window reaches both B and C and so has
  // three distinct values; one step earlier there are two.
  ASSERT_TRUE(repeated.has_value());
  EXPECT_EQ(repeated->literal, std::string(14, 'A') + "BC");
  EXPECT_EQ(repeated->before, 6u);
}

TEST(HexPatternTest, RefusesUnsupportedFormsWithTheirReason) {
  // A pattern that is well formed but has fewer than four fixed bytes in a row gives kNoFixedRun:
  // in 41(4243|44)4546 the runs outside the group are one and two bytes long. Gaps may reach 256,
  // so 257 is too large, whereas a number that does not fit 64 bits is refused as unsupported. Odd
  // digit counts, empty alternatives and a star inside a group are unsupported too.
  const std::pair<std::string, BodySkipReason> cases[] = {
      {"", BodySkipReason::kNoFixedRun},
      {"????*??", BodySkipReason::kNoFixedRun},
      {"41(4243|44)4546", BodySkipReason::kNoFixedRun},
      {"414243", BodySkipReason::kNoFixedRun},
      {"41424344{257}", BodySkipReason::kGapTooLarge},
      {"41424344{0-300}", BodySkipReason::kGapTooLarge},
      {"41424344{300-}", BodySkipReason::kGapTooLarge},
      {"41424344[-999999999999999999999]", BodySkipReason::kPatternNotSupported},
      {"41424344{5-3}", BodySkipReason::kPatternNotSupported},
      {"41424344{}", BodySkipReason::kPatternNotSupported},
      {"41424344{-}", BodySkipReason::kPatternNotSupported},
      {"41424344{x}", BodySkipReason::kPatternNotSupported},
      {"41424344{3", BodySkipReason::kPatternNotSupported},
      {"41424344[3}", BodySkipReason::kPatternNotSupported},
      {"41424344!45", BodySkipReason::kPatternNotSupported},
      {"41424344(!45|46)", BodySkipReason::kPatternNotSupported},
      {"41424344(L)", BodySkipReason::kPatternNotSupported},
      {"41424344(B)", BodySkipReason::kPatternNotSupported},
      {"41424344(", BodySkipReason::kPatternNotSupported},
      {"41424344(45", BodySkipReason::kPatternNotSupported},
      {"41424344(45|)", BodySkipReason::kPatternNotSupported},
      {"41424344(454)", BodySkipReason::kPatternNotSupported},
      {"41424344(45*)", BodySkipReason::kPatternNotSupported},
      {"414243444", BodySkipReason::kPatternNotSupported},
      {"414243444g", BodySkipReason::kPatternNotSupported},
      {"41424344 45", BodySkipReason::kPatternNotSupported},
      {"41424344}", BodySkipReason::kPatternNotSupported},
      // The first failing element decides.
      {"{300}!", BodySkipReason::kGapTooLarge},
      {"!{300}", BodySkipReason::kPatternNotSupported},
  };
  for (const auto& [pattern, reason] : cases) {
    SCOPED_TRACE(pattern);
    auto translated = translate_hex_pattern(pattern);
    ASSERT_FALSE(translated.has_value());
    EXPECT_EQ(translated.error(), reason);
  }
}

TEST(HexPatternTest, ByteElementsAndNibbleValues) {
  // The second member holds a value only when both digits are fixed. With a wildcard in either
  // digit it is nullopt, and such an element ends a fixed run.
  EXPECT_EQ(pattern_byte_to_regex('4', 'D'), (PatternByte{"\\x4d", 0x4d}));
  EXPECT_EQ(pattern_byte_to_regex('?', '?'), (PatternByte{"[\\x00-\\xff]", std::nullopt}));
  EXPECT_EQ(pattern_byte_to_regex('4', '?'), (PatternByte{"[\\x40-\\x4f]", std::nullopt}));
  EXPECT_EQ(pattern_byte_to_regex('A', '?'), (PatternByte{"[\\xa0-\\xaf]", std::nullopt}));
  // With the low digit fixed, the matching bytes lie 16 apart, so they are listed one by one
  // instead of as a range.
  EXPECT_EQ(pattern_byte_to_regex('?', '4')->regex,
            "[\\x04\\x14\\x24\\x34\\x44\\x54\\x64\\x74\\x84\\x94\\xa4\\xb4\\xc4\\xd4\\xe4\\xf4]");
  // Anything but a hex digit or a question mark is refused, in either position.
  EXPECT_EQ(pattern_byte_to_regex('4', 'x').error(), BodySkipReason::kPatternNotSupported);
  EXPECT_EQ(pattern_byte_to_regex('*', '4').error(), BodySkipReason::kPatternNotSupported);
  // The given nibble is the low one; the high one counts up from 0 to f, so the values come out
  // ascending.
  EXPECT_THAT(nibble_byte_values(0xa), ElementsAre(0x0a, 0x1a, 0x2a, 0x3a, 0x4a, 0x5a, 0x6a, 0x7a,
                                                   0x8a, 0x9a, 0xaa, 0xba, 0xca, 0xda, 0xea, 0xfa));
}

}  // namespace
}  // namespace brackwen
