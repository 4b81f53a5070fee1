/*
 * Compiles small ndb texts and checks which signature names come back for hand-made buffers.
 * compiled() parses and compiles a set, and matches() runs it; both record a failure without
 * ending the test. Patterns and buffers are chosen so that a single rule decides the answer, such
 * as the target, the allowed starts, the borders of a window or the length of a gap. The last
 * three tests share one set between threads, search long repeats of a literal and stop a match
 * through its cancel flag.
 */
#include "ndb/body_match.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ndb/ndb_parser.h"
#include "support/bytes.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::bytes_of;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::IsOk;

// Uses EXPECT because the ASSERT macros return from the function without a value and so need a
// void one. The skips are checked before compiling, so that check speaks for the parser: a line it
// skipped would otherwise look like a signature that does not match.
BodySignatureSet compiled(std::string_view ndb_text) {
  BodySignatureSet set;
  parse_ndb_text(set, ndb_text, {}, "test.ndb");
  EXPECT_TRUE(set.skips.empty());
  EXPECT_THAT(compile_body_signatures(set), IsOk());
  return set;
}

std::vector<std::string> matches(const BodySignatureSet& set, std::string_view data) {
  auto names = match_body_signatures(set, bytes_of(data));
  EXPECT_THAT(names, IsOk());
  // On an error the list is empty, so the caller goes on, but the EXPECT above has already failed
  // the test.
  return names.value_or(std::vector<std::string>{});
}

TEST(BodyMatchTest, TargetTypesLookAtTheFirstBytes) {
  // The tag must lie wholly in the first 1024 bytes: from 1019 it ends at 1024, from 1020 at 1025.
  const std::string pdf_at_1019 = std::string(1019, ' ') + "%PDF-";
  const std::string pdf_at_1020 = std::string(1020, ' ') + "%PDF-1.4";
  const std::tuple<BodyTarget, std::string, bool> cases[] = {
      {BodyTarget::kAny, "", true},
      {BodyTarget::kPe, "MZ", true},
      {BodyTarget::kPe, "M", false},
      {BodyTarget::kPe, "xMZ", false},
      {BodyTarget::kElf,
       "\x7F"
       "ELF",
       true},
      {BodyTarget::kElf,
       "\x7F"
       "EL",
       false},
      {BodyTarget::kMachO, "\xCE\xFA\xED\xFE", true},
      {BodyTarget::kMachO, "\xCF\xFA\xED\xFE", true},
      {BodyTarget::kMachO, "\xFE\xED\xFA\xCE", true},
      {BodyTarget::kMachO, "\xFE\xED\xFA\xCF", true},
      {BodyTarget::kMachO, "\xCA\xFE\xBA\xBE", true},
      {BodyTarget::kMachO, "\xBE\xBA\xFE\xCA", true},
      {BodyTarget::kMachO, "\xCE\xFA\xED", false},
      {BodyTarget::kMachO, "\xCE\xFA\xED\xFF", false},
      {BodyTarget::kPdf, "%PDF-", true},
      {BodyTarget::kPdf, "%PDF", false},
      {BodyTarget::kPdf, pdf_at_1019, true},
      {BodyTarget::kPdf, pdf_at_1020, false},
  };
  for (const auto& [target, data, fits] : cases) {
    EXPECT_EQ(matches_target_type(target, bytes_of(data)), fits)
        << static_cast<int>(target) << " " << data.size();
  }
}

TEST(BodyMatchTest, OffsetFormsCheckOnlyTheirStarts) {
  // The second number of a range is a width, not an end: "2,3" allows starts 2 to 5. In FAR the
  // sum of the two numbers would wrap to 2, yet it has to mean 3 and beyond.
  BodySignatureSet set = compiled(
      "AT:0:10:41424344\n"
      "END:0:EOF-4:41424344\n"
      "RANGE:0:2,3:41424344\n"
      "FAR:0:3,18446744073709551615:41424344\n");
  EXPECT_THAT(matches(set, "ABCD"), ElementsAre("END"));  // the other offsets lie beyond it
  EXPECT_THAT(matches(set, "0123456789ABCD"), ElementsAre("AT", "END", "FAR"));
  // One more byte moves the EOF-4 start from 10 to 11, so END drops out while AT still fits.
  EXPECT_THAT(matches(set, "0123456789ABCDx"), ElementsAre("AT", "FAR"));
  for (std::size_t start = 0; start <= 7; ++start) {
    // The 20 trailing bytes keep END out, and starts up to 7 keep AT out, which leaves the two
    // ranges to decide.
    std::string data = std::string(start, '.') + "ABCD" + std::string(20, '.');
    bool in_range = start >= 2 && start <= 5;
    std::vector<std::string> expected;
    if (in_range) expected.push_back("RANGE");
    if (start >= 3) expected.push_back("FAR");
    EXPECT_EQ(matches(set, data), expected) << "start " << start;
  }
}

// A range check run from every start in turn would search to the end of the buffer from each
// of a million starts here; one search that looks where the leftmost match begins does not.
TEST(BodyMatchTest, WideRangesAreCheckedInOneSearch) {
  BodySignatureSet set = compiled("R:0:0,18446744073709551615:41424344*5a5a5a5a\n");
  std::string data;
  // 2^18 copies of four bytes make 1 MiB in which the first half of the pattern recurs and the
  // second half is missing.
  for (int i = 0; i < (1 << 18); ++i) data += "ABCD";
  EXPECT_THAT(matches(set, data), IsEmpty());
  data += "ZZZZ";
  EXPECT_THAT(matches(set, data), ElementsAre("R"));
}

TEST(BodyMatchTest, WindowedSignaturesMatchAcrossMergedAndSeparateWindows) {
  BodySignatureSet set = compiled("W:0:*:41424344??45\n");
  EXPECT_THAT(matches(set, "ABCDABCDxE"), ElementsAre("W"));  // windows 0-6 and 4-10 merged
  const std::string late = "ABCDzz" + std::string(94, '.') + "ABCDzE";
  EXPECT_THAT(matches(set, late),
              ElementsAre("W"));  // the first window fails, the last one matches
  const std::string early =
      "ABCDzE" + std::string(94, '.') + "ABCDzz" + std::string(94, '.') + "ABCD";
  EXPECT_THAT(matches(set, early), ElementsAre("W"));
  // The first occurrence has z where 45 is needed. The second, at 6, would need 12 bytes and the
  // buffer has 11, so a window cut off by the end must not match.
  EXPECT_THAT(matches(set, "ABCDzzABCDz"), IsEmpty());
}

TEST(BodyMatchTest, TargetExcludesAWindowedSignature) {
  BodySignatureSet set = compiled("P:1:*:41424344\n");
  // Both buffers hold the literal twice, so the first two bytes alone decide.
  EXPECT_THAT(matches(set, "xZ ABCD ABCD"), IsEmpty());
  EXPECT_THAT(matches(set, "MZ ABCD ABCD"), ElementsAre("P"));
}

TEST(BodyMatchTest, UnboundedSignaturesSearchTheWholeBuffer) {
  BodySignatureSet set = compiled("U:0:*:41424344*4546\nV:0:*:41424344{2-}4546\n");
  EXPECT_THAT(matches(set, "ABCD" + std::string(5000, '.') + "EF"), ElementsAre("U", "V"));
  // "*" may be empty, while {2-} needs at least two bytes between the parts, so V must stay out.
  EXPECT_THAT(matches(set, "ABCDEF"), ElementsAre("U"));
  EXPECT_THAT(matches(set, "EF.ABCD"), IsEmpty());
}

TEST(BodyMatchTest, NamesComeOncePerSignatureInIdOrder) {
  BodySignatureSet set = compiled("Dup:0:*:5a5a5a5a\nOther:0:*:41424344\nDup:0:*:41424344\n");
  // The two Dup signatures are separate and both report, at their own places in the order of the
  // text. The second occurrence of each literal adds nothing.
  EXPECT_THAT(matches(set, "ABCD ZZZZ ABCD ZZZZ"), ElementsAre("Dup", "Other", "Dup"));
  EXPECT_THAT(matches(set, ""), IsEmpty());
}

TEST(BodyMatchTest, ConcurrentFirstUseCompilesOnceAndAgrees) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += fmt::format("S{}:0:{}:{:08x}??{:08x}\n", i, i % 2 ? "*" : "0,400", 0x41424300 + i, i);
  BodySignatureSet set = compiled(text);
  std::string data(2000, '.');
  // Signature i looks for "ABC", byte i, one free byte and i as four big-endian bytes, which is
  // the hit built here. It is planted at i * 10, so even signatures, limited to starts 0 to 400,
  // match up to i = 36, and odd ones match wherever they are planted.
  for (int i = 0; i < 200; i += 3) {
    std::string hit = fmt::format("ABC{}x{}{}{}{}", static_cast<char>(i), '\0', '\0',
                                  static_cast<char>(i >> 8), static_cast<char>(i));
    data.replace(static_cast<std::size_t>(i) * 10, hit.size(), hit);
  }
  // A second set compiled from the same text gives the expected names, so that the shared set is
  // still unused when the threads start.
  const std::vector<std::string> expected = matches(compiled(text), data);
  EXPECT_FALSE(expected.empty());
  std::vector<std::vector<std::string>> results(8);
  {
    std::vector<std::jthread> threads;
    // Each thread writes its own element of results, and the vector keeps its size. The jthreads
    // join at the end of this block, before the results are read.
    for (auto& result : results) threads.emplace_back([&] { result = matches(set, data); });
  }
  for (const auto& result : results) EXPECT_EQ(result, expected);
}

// A file that repeats a literal many thousand times: a wide gap after it, and many signatures
// sharing it, still find the one real hit and nothing else (the work per occurrence depends
// on neither, which the worst-case benchmark measures).
TEST(BodyMatchTest, LongRepeatsOfALiteralFindTheRealHitOnly) {
  std::string wide_gap = "Wide.Gap:0:*:41424344";
  for (int i = 0; i < 2000; ++i) wide_gap += "??";
  wide_gap += "ff\n";
  std::string shared;
  for (int id = 0; id < 200; ++id)
    shared += fmt::format("Shared.{}:0:*:41414141{{0-8}}{:04x}ffee\n", id, id + 0x1000);
  const BodySignatureSet set = compiled(wide_gap + shared);

  std::string abcd;
  while (abcd.size() < 300'000) abcd += "ABCD";
  EXPECT_THAT(matches(set, abcd), IsEmpty());
  abcd[200'004] = '\xff';  // 2,000 bytes after the literal at 198,000
  EXPECT_THAT(matches(set, abcd), ElementsAre("Wide.Gap"));

  std::string as(300'000, 'A');
  EXPECT_THAT(matches(set, as), IsEmpty());
  // These four bytes are 0x1007 followed by ffee, the tail of id 7. The four A's just before them
  // supply the literal with a gap of 0.
  as.replace(150'000, 4, "\x10\x07\xff\xee");
  EXPECT_THAT(matches(set, as), ElementsAre("Shared.7"));
}

TEST(BodyMatchTest, AStoppedMatchIsAnErrorNotANoMatch) {
  const BodySignatureSet set = compiled("Stop.Me:0:*:41424344??45\n");
  // The data holds a real match, so an empty list from the stopped run would be a wrong answer and
  // not just an incomplete one.
  const std::string data = std::string(100'000, 'x') + "ABCD.E";
  std::atomic<bool> cancel{false};
  auto found = match_body_signatures(set, bytes_of(data), &cancel);
  ASSERT_THAT(found, IsOk());
  EXPECT_THAT(*found, ElementsAre("Stop.Me"));
  cancel = true;
  auto stopped = match_body_signatures(set, bytes_of(data), &cancel);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().full_text(), "matching body signatures: the scan was stopped");
}

}  // namespace
}  // namespace brackwen
