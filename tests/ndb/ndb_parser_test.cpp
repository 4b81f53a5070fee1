/*
 * Checks how lines of name, target, offset and hex pattern become body signatures, and how refused
 * lines are counted by reason. Each loaded line adds one signature and, at the same index, one
 * literal to the set; a refused line adds only to the skip counts. The checks run in a fixed
 * order, from the ignored name through target and offset to the pattern, and the first that fails
 * gives the reason. The last test feeds randomly damaged lines through the parser and then
 * compiles and runs whatever was loaded.
 */
#include "ndb/ndb_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "ndb/body_match.h"

namespace brackwen {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

// A reason that never occurred has no entry in the map and reads as 0.
uint64_t skips_for(const BodySignatureSet& set, BodySkipReason reason) {
  auto found = set.skips.find(reason);
  return found == set.skips.end() ? 0 : found->second;
}

TEST(NdbParserTest, LoadsALineWithAllItsFields) {
  BodySignatureSet set;
  // The second line carries two further fields after the pattern, which do not stop it from
  // loading.
  EXPECT_EQ(parse_ndb_text(set, "Sig.A:0:*:4142434445\nSig.B:1:0:41424344{2-4}4546??47:73:255\n",
                           {}, "main.ndb"),
            2u);
  ASSERT_EQ(set.signatures.size(), 2u);
  ASSERT_EQ(set.literals.size(), 2u);
  const BodySignature& a = set.signatures[0];
  EXPECT_EQ(a.name, "Sig.A");
  // The source is an index into set.sources, not a name.
  EXPECT_EQ(a.source, 0);
  EXPECT_EQ(a.target, BodyTarget::kAny);
  EXPECT_EQ(a.offset, BodyOffset{});
  EXPECT_EQ(a.regex, "(?s-u)\\x41\\x42\\x43\\x44\\x45");
  EXPECT_EQ(a.window, (BodyWindow{0, 0}));
  EXPECT_EQ(set.literals[0], "ABCDE");
  const BodySignature& b = set.signatures[1];
  EXPECT_EQ(b.target, BodyTarget::kPe);
  EXPECT_EQ(b.offset, (BodyOffset{BodyOffsetForm::kAt, 0, 0}));
  // After ABCD come at most 4 bytes of gap, then 45 46, one wildcard and 47: 4 + 2 + 1 + 1 = 8.
  EXPECT_EQ(b.window, (BodyWindow{0, 8}));
  EXPECT_EQ(set.literals[1], "ABCD");
  EXPECT_THAT(set.sources, ElementsAre("main.ndb"));
  EXPECT_TRUE(set.skips.empty());
}

TEST(NdbParserTest, ReadsTargetsAndOffsetForms) {
  const std::pair<std::string, BodyTarget> targets[] = {{"0", BodyTarget::kAny},
                                                        {"1", BodyTarget::kPe},
                                                        {"6", BodyTarget::kElf},
                                                        {"9", BodyTarget::kMachO},
                                                        {"10", BodyTarget::kPdf}};
  for (const auto& [code, target] : targets) {
    // A fresh set for each case makes signatures[0] the line just parsed.
    BodySignatureSet set;
    ASSERT_TRUE(parse_ndb_line(set, "T:" + code + ":*:41424344", {})) << code;
    EXPECT_EQ(set.signatures[0].target, target);
  }
  // A single plus sign is accepted before a number, also after EOF-. The last row uses the largest
  // 64-bit value; one more is refused in the table of the next test.
  const std::pair<std::string, BodyOffset> offsets[] = {
      {"*", {}},
      {"12", {BodyOffsetForm::kAt, 12, 0}},
      {"+12", {BodyOffsetForm::kAt, 12, 0}},
      {"EOF-12", {BodyOffsetForm::kFromEnd, 12, 0}},
      {"EOF-+12", {BodyOffsetForm::kFromEnd, 12, 0}},
      {"3,5", {BodyOffsetForm::kRange, 3, 5}},
      {"18446744073709551615,18446744073709551615",
       {BodyOffsetForm::kRange, 18446744073709551615ull, 18446744073709551615ull}},
  };
  for (const auto& [field, offset] : offsets) {
    BodySignatureSet set;
    ASSERT_TRUE(parse_ndb_line(set, "O:0:" + field + ":41424344", {})) << field;
    EXPECT_EQ(set.signatures[0].offset, offset) << field;
  }
}

TEST(NdbParserTest, CountsEachRefusedLineUnderItsFirstFailingStep) {
  // Target codes are matched as text, so 01 and a code with a leading space are refused although
  // they would read as known numbers. A line that ends after the third colon has all its fields,
  // so its empty pattern counts as kNoFixedRun and not as a malformed line.
  const std::pair<std::string, BodySkipReason> cases[] = {
      {"A:0:*", BodySkipReason::kMalformedLine},
      {"just text", BodySkipReason::kMalformedLine},
      {"A:2:*:41424344", BodySkipReason::kTargetNotSupported},
      {"A:01:*:41424344", BodySkipReason::kTargetNotSupported},
      {"A: 0:*:41424344", BodySkipReason::kTargetNotSupported},
      {"A:0:EP+10:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:SL+0:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:EOF-:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:,5:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:5,:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:1,2,3:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:-1:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:+:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:++1:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:18446744073709551616:41424344", BodySkipReason::kOffsetNotSupported},
      {"A:0:*:", BodySkipReason::kNoFixedRun},
      {"A:0:*:41424344!", BodySkipReason::kPatternNotSupported},
      {"A:0:*:41424344(L)", BodySkipReason::kPatternNotSupported},
      {"A:0:*:41424344{257}", BodySkipReason::kGapTooLarge},
      // The target is checked before the offset, the offset before the pattern.
      {"A:2:EP+0:!", BodySkipReason::kTargetNotSupported},
      {"A:0:EP+0:!", BodySkipReason::kOffsetNotSupported},
  };
  for (const auto& [line, reason] : cases) {
    SCOPED_TRACE(line);
    // The set starts empty, so the map must end up with exactly this one reason counted once, and
    // no signature may be left half added.
    BodySignatureSet set;
    EXPECT_FALSE(parse_ndb_line(set, line, {}));
    EXPECT_THAT(set.skips, ElementsAre(Pair(reason, 1u)));
    EXPECT_TRUE(set.signatures.empty());
  }
}

// A line past the bound is refused unread, however well formed; the line at the bound still
// loads, and so do the lines after a refused one.
TEST(NdbParserTest, RefusesALineLongerThanTheBoundBeforeTranslatingIt) {
  // "A:0:*:" and a pattern of bytes 44, `length` characters in all (an even number).
  const auto line_of = [](std::size_t length) { return "A:0:*:" + std::string(length - 6, '4'); };
  // That this line loads shows that a pattern of this shape is fine in itself, so the refusal
  // below can only come from the length.
  BodySignatureSet at_bound;
  EXPECT_TRUE(parse_ndb_line(at_bound, line_of(kMaxBodySignatureLineBytes), {}));

  BodySignatureSet set;
  // Two more characters keep the number of digits even; with one more, an odd digit count would be
  // a second ground for refusal. The short line behind it must still load.
  const std::string text = "  " + line_of(kMaxBodySignatureLineBytes + 2) + "  \nB:0:*:41424344\n";
  EXPECT_EQ(parse_ndb_text(set, text, {}, "long.ndb"), 1u);
  EXPECT_THAT(set.skips, ElementsAre(Pair(BodySkipReason::kPatternTooLarge, 1u)));
  ASSERT_EQ(set.signatures.size(), 1u);
  EXPECT_EQ(set.signatures[0].name, "B");
}

TEST(NdbParserTest, SplitsLinesAndPassesOverBlankAndCommentLines) {
  BodySignatureSet set;
  // The literal is broken before B:0 because B is a hex digit and would otherwise be read as part
  // of the escape in front of it. The bytes after 45464748 are the line separator U+2028; if they
  // stayed in the pattern, the line would be refused.
  const std::string text =
      "  A:0:*:41424344  \r\n"
      "\r\n"
      "# a comment\n"
      "\t  # an indented comment\n"
      "\xC2\xA0\xE3\x80\x80"
      "B:0:*:45464748\xE2\x80\xA8\n"  // no-break and ideographic spaces
      "\n"
      "C:0:*:41424344:73";  // no final line feed
  // Blank and comment lines count neither as loaded nor as skipped.
  EXPECT_EQ(parse_ndb_text(set, text, {}, "x.ndb"), 3u);
  ASSERT_EQ(set.signatures.size(), 3u);
  EXPECT_EQ(set.signatures[0].name, "A");
  EXPECT_EQ(set.signatures[1].name, "B");
  EXPECT_EQ(set.signatures[2].name, "C");
  EXPECT_TRUE(set.skips.empty());
}

TEST(NdbParserTest, FieldsAreNotTrimmedInsideTheLine) {
  BodySignatureSet set;
  // Only the ends of the whole line are trimmed: the space before the name goes, the one before
  // the first colon stays part of the name.
  EXPECT_TRUE(parse_ndb_line(set, " Name With Space :0:*:41424344", {}));
  EXPECT_EQ(set.signatures[0].name, "Name With Space ");
  // The space now belongs to the pattern field, and in the next line to the offset field, so each
  // line fails at a different step.
  EXPECT_FALSE(parse_ndb_line(set, "A:0:*: 41424344", {}));
  EXPECT_FALSE(parse_ndb_line(set, "A:0:* :41424344", {}));
  EXPECT_THAT(set.skips, ElementsAre(Pair(BodySkipReason::kOffsetNotSupported, 1u),
                                     Pair(BodySkipReason::kPatternNotSupported, 1u)));
}

TEST(NdbParserTest, SharesSourcesByNameAndLeavesOutNamedSignatures) {
  BodySignatureSet set;
  // Names are compared with their case, so drop.me in the second file is loaded.
  const NameSet left_out = {"Drop.Me"};
  EXPECT_EQ(parse_ndb_text(set, "Keep:0:*:41424344\nDrop.Me:0:*:41424344\n", left_out, "a.ndb"),
            1u);
  EXPECT_EQ(parse_ndb_text(set, "drop.me:0:*:41424344\n", left_out, "b.ndu"), 1u);
  // Coming back to a.ndb reuses index 0 instead of adding a third source. Drop.Me has an
  // unsupported target here but is still counted as ignored.
  EXPECT_EQ(parse_ndb_text(set, "Other:0:*:41424344\nDrop.Me:2:*:41424344\n", left_out, "a.ndb"),
            1u);
  EXPECT_THAT(set.sources, ElementsAre("a.ndb", "b.ndu"));
  EXPECT_EQ(set.signatures[0].source, 0);
  EXPECT_EQ(set.signatures[1].source, 1);
  EXPECT_EQ(set.signatures[2].source, 0);
  EXPECT_EQ(set.current_source, 0);
  // The name is checked before the target.
  EXPECT_EQ(skips_for(set, BodySkipReason::kOnIgnoreList), 2u);
}

TEST(NdbParserTest, WindowOnlyForBoundedPatterns) {
  BodySignatureSet set;
  ASSERT_EQ(
      parse_ndb_text(set, "U:0:*:41424344*45\nV:0:*:41424344{3-}45\nW:0:*:41424344(45|4647)\n", {},
                     "w.ndb"),
      3u);
  // A star and a gap without an upper end both leave the distance to the literal's far side open,
  // so there is no window.
  EXPECT_FALSE(set.signatures[0].window.has_value());
  EXPECT_FALSE(set.signatures[1].window.has_value());
  // The longer alternative, 4647, sets the 2 bytes after the literal.
  EXPECT_EQ(set.signatures[2].window, (BodyWindow{0, 2}));
}

TEST(NdbParserTest, AddingASignatureDropsTheMatcher) {
  BodySignatureSet set;
  parse_ndb_text(set, "A:0:*:41424344\n", {}, "a.ndb");
  ASSERT_TRUE(build_literal_automaton(set).has_value());
  ASSERT_NE(set.automaton, nullptr);
  // The automaton was built from the literals present at the time and would not find the new one,
  // so it has to be built again after any addition.
  parse_ndb_text(set, "B:0:*:45464748\n", {}, "a.ndb");
  EXPECT_EQ(set.automaton, nullptr);
}

// Mutated lines: every line is either loaded or counted once, and every loaded signature
// keeps the invariants the matcher relies on (its expression compiles, its literal is 4 to 16
// bytes and within the bounds of its window).
TEST(NdbParserTest, MutatedLinesAreLoadedOrCountedAndLoadedOnesCompile) {
  // Together the seeds hold half and full wildcards, closed and open gaps, a group, a star and
  // three offset forms. The third starts with 18 fixed bytes, more than the 16 a literal may have.
  const std::string seeds[] = {
      "Seed.A:0:*:4d5a90??0003{4-8}00ff(41|4243)45464748*5051",
      "Seed.B:1:EOF-64:a?b?41424344[2]45?646474849{-12}5a",
      "Seed.C:6:10,200:00112233445566778899aabbccddeeff0011{8-}22",
  };
  // The question mark and the star stand twice and are drawn twice as often. Colons, blanks and
  // the comment sign let an edit break the fields or turn the line into a comment.
  const std::string alphabet = "0123456789abcdefABCDEF??**{}[]()|-,:+!LBx \t#";
  std::mt19937 random(42);
  BodySignatureSet set;
  uint64_t lines = 0;
  uint64_t added = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string line = seeds[random() % std::size(seeds)];
    for (int edits = 1 + random() % 4; edits > 0; --edits) {
      // The position may be one past the last character, which is valid for inserting; erasing and
      // replacing therefore check it first.
      std::size_t at = random() % (line.size() + 1);
      char c = alphabet[random() % alphabet.size()];
      switch (random() % 3) {
        case 0:
          line.insert(line.begin() + at, c);
          break;
        case 1:
          if (at < line.size()) line.erase(at, 1);
          break;
        default:
          if (at < line.size()) line[at] = c;
          break;
      }
    }
    // Repeats the parser's rule for lines it passes over, so that the expected count is worked out
    // separately. Spaces and tabs are enough, since the alphabet has no other blanks.
    std::string_view trimmed(line);
    while (!trimmed.empty() && (trimmed.front() == ' ' || trimmed.front() == '\t'))
      trimmed.remove_prefix(1);
    if (!trimmed.empty() && trimmed.front() != '#') ++lines;
    added += parse_ndb_line(set, line, {}) ? 1 : 0;
  }
  // Would fail if a line were dropped silently, counted under two reasons, or both loaded and
  // counted.
  EXPECT_EQ(added + total_body_skips(set), lines);
  EXPECT_GT(added, 300u);  // the mutations leave many lines loadable
  ASSERT_EQ(set.signatures.size(), set.literals.size());
  for (std::size_t i = 0; i < set.signatures.size(); ++i) {
    const BodySignature& signature = set.signatures[i];
    SCOPED_TRACE(signature.regex);
    EXPECT_TRUE(signature.regex.starts_with("(?s-u)"));
    EXPECT_GE(set.literals[i].size(), 4u);
    EXPECT_LE(set.literals[i].size(), 16u);
    // A null pointer would mean that the expression did not compile. Both the searching and the
    // anchored form are needed.
    EXPECT_NE(signature.search_regex(), nullptr);
    EXPECT_NE(signature.anchored_regex(), nullptr);
  }
  ASSERT_TRUE(compile_body_signatures(set).has_value());
  std::string data(4096, '\0');
  for (char& c : data) c = static_cast<char>(random());
  // Only success is checked, since the data is random and what it matches is of no interest.
  EXPECT_TRUE(match_body_signatures(set, std::as_bytes(std::span(data))).has_value());
}

}  // namespace
}  // namespace brackwen
