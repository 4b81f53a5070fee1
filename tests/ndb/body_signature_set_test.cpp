/*
 * Checks what happens to a signature set around parsing and matching: dropping by ignore list,
 * rebuilding from a keep mask, compiling, and saving and restoring the literal matcher. signatures
 * and literals are parallel lists, so the tests look at both after a drop. Applying an ignore list
 * that is not empty leaves the set without its automaton, which building, compiling or restoring
 * then supplies. Dropped signatures are counted by source name, and the ignore list and compile
 * tests also check the counts by reason.
 */
#include "ndb/body_signature_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ndb/body_match.h"
#include "ndb/ndb_parser.h"
#include "support/bytes.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::bytes_of;
using ::testing::ElementsAre;
using testing::HasErrorMessage;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::Pair;
using ::testing::StartsWith;

std::vector<std::string> names_of(const BodySignatureSet& set) {
  std::vector<std::string> names;
  for (const auto& signature : set.signatures) names.push_back(signature.name);
  return names;
}

// Five signatures in text order, with indexes 0 to 4. B occurs in both files with different
// literals, so a drop by name has to reach across sources.
BodySignatureSet two_file_set() {
  BodySignatureSet set;
  parse_ndb_text(set, "A:0:*:41414141\nB:0:*:42424242\nC:0:*:43434343\n", {}, "one.ndb");
  parse_ndb_text(set, "B:0:*:44444444\nE:0:*:45454545\n", {}, "two.ndb");
  return set;
}

TEST(BodySignatureSetTest, IgnoreListDropsByExactNameAndCountsPerSource) {
  BodySignatureSet set = two_file_set();
  // "e" does not remove E, as case counts. B goes from both files, taking BBBB and DDDD out of the
  // literals with it.
  EXPECT_THAT(apply_body_ignore_list(set, NameSet{"B", "e"}),
              ElementsAre(Pair("one.ndb", 1u), Pair("two.ndb", 1u)));
  EXPECT_THAT(names_of(set), ElementsAre("A", "C", "E"));
  EXPECT_THAT(set.literals, ElementsAre("AAAA", "CCCC", "EEEE"));
  EXPECT_THAT(set.skips, ElementsAre(Pair(BodySkipReason::kOnIgnoreList, 2u)));
  EXPECT_EQ(total_body_skips(set), 2u);
}

TEST(BodySignatureSetTest, IgnoreListThatNamesNothingStillRebuildsAndCountsNothing) {
  BodySignatureSet set = two_file_set();
  ASSERT_THAT(build_literal_automaton(set), IsOk());
  EXPECT_THAT(apply_body_ignore_list(set, NameSet{"Z"}), IsEmpty());
  // The matcher is gone although no signature was dropped, so a caller has to build it again
  // before matching.
  EXPECT_EQ(set.automaton, nullptr);
  EXPECT_EQ(set.signatures.size(), 5u);
  EXPECT_TRUE(set.skips.empty());

  ASSERT_THAT(build_literal_automaton(set), IsOk());
  EXPECT_THAT(apply_body_ignore_list(set, NameSet{}), IsEmpty());
  EXPECT_NE(set.automaton, nullptr);  // an empty list changes nothing
}

TEST(BodySignatureSetTest, RebuildKeepsOrderAndNamesUnknownSourcesEmpty) {
  BodySignatureSet set = two_file_set();
  // The set has two sources, so 9 is past the end of the list. The drop must still be counted,
  // under an empty name.
  set.signatures[4].source = 9;  // as a damaged record could hold
  // Indexes 0, 3 and 4 go: A from one.ndb, the second B from two.ndb and E with the bad source,
  // which gives the three counts below.
  const bool keep[] = {false, true, true, false, false};
  EXPECT_THAT(rebuild_body_set(set, keep),
              ElementsAre(Pair("", 1u), Pair("one.ndb", 1u), Pair("two.ndb", 1u)));
  EXPECT_THAT(names_of(set), ElementsAre("B", "C"));
  EXPECT_THAT(set.literals, ElementsAre("BBBB", "CCCC"));
}

TEST(BodySignatureSetTest, CompileDropsPatternsThatDoNotCompileAndBuildsTheMatcher) {
  BodySignatureSet set;
  std::string huge = "HUGE:0:*:41424344";
  // 1500 gaps of up to 256 bytes each parse without trouble but make the compiled pattern too
  // large.
  for (int i = 0; i < 1500; ++i) huge += "{-256}45";
  parse_ndb_text(set, "A:0:*:41414141\n" + huge + "\n", {}, "one.ndb");
  // A stored record may hold any text; one that is not an expression is dropped the same way.
  append_body_signature(
      set, BodySignature{.name = "BROKEN", .source = 1, .regex = "(?s-u)\\x41\\x42\\x43\\x44("},
      "ABCD");
  set.sources.push_back("two.ndb");
  // Anchored forms are checked for anything but Anywhere.
  parse_ndb_text(set, "AT:0:4:42424242\n", {}, "two.ndb");

  auto dropped = compile_body_signatures(set);
  ASSERT_THAT(dropped, IsOk());
  EXPECT_THAT(*dropped, ElementsAre(Pair("one.ndb", 1u), Pair("two.ndb", 1u)));
  EXPECT_THAT(names_of(set), ElementsAre("A", "AT"));
  EXPECT_THAT(set.skips, ElementsAre(Pair(BodySkipReason::kPatternTooLarge, 2u)));
  ASSERT_NE(set.automaton, nullptr);
  // Just the literals of A and AT remain, so dropped signatures leave nothing behind in the
  // matcher.
  EXPECT_EQ(set.automaton->literal_count(), 2u);
  auto names = match_body_signatures(set, bytes_of("xxxxBBBBAAAA"));
  ASSERT_THAT(names, IsOk());
  // Names follow the order of the set, not of the buffer: BBBB comes first in the data, yet A is
  // listed first.
  EXPECT_THAT(*names, ElementsAre("A", "AT"));
}

TEST(BodySignatureSetTest, AnEmptySetHasNoMatcherAndMatchesNothing) {
  BodySignatureSet set;
  auto dropped = compile_body_signatures(set);
  ASSERT_THAT(dropped, IsOk());
  EXPECT_THAT(*dropped, IsEmpty());
  EXPECT_EQ(set.automaton, nullptr);
  auto names = match_body_signatures(set, bytes_of("AAAA"));
  ASSERT_THAT(names, IsOk());
  EXPECT_THAT(*names, IsEmpty());
  // Without a matcher there is nothing to save, and that is reported as an error, unlike matching
  // with an empty set.
  EXPECT_THAT(save_literal_automaton(set),
              HasErrorMessage(StartsWith("saving the literal matcher")));
}

// The index path: signatures appended from stored records, then the saved matcher restored.
TEST(BodySignatureSetTest, SavedMatcherRestoresForTheSameLiteralsOnly) {
  BodySignatureSet original = two_file_set();
  ASSERT_THAT(compile_body_signatures(original), IsOk());
  auto saved = save_literal_automaton(original);
  ASSERT_THAT(saved, IsOk());

  BodySignatureSet restored;
  restored.sources = original.sources;
  for (std::size_t i = 0; i < original.signatures.size(); ++i)
    append_body_signature(restored, original.signatures[i], original.literals[i]);
  ASSERT_THAT(restore_literal_automaton(restored, bytes_of(*saved)), IsOk());
  auto names = match_body_signatures(restored, bytes_of("..CCCC..EEEE..AAAA"));
  ASSERT_THAT(names, IsOk());
  EXPECT_THAT(*names, ElementsAre("A", "C", "E"));

  BodySignatureSet other = two_file_set();
  // One changed letter in one literal is enough for the restore to be refused.
  other.literals[2] = "CCCD";
  EXPECT_THAT(restore_literal_automaton(other, bytes_of(*saved)),
              HasErrorMessage(StartsWith("restoring the literal matcher")));
  EXPECT_EQ(other.automaton, nullptr);

  std::string truncated = saved->substr(0, saved->size() / 2);
  std::string flipped = *saved;
  flipped[flipped.size() - 40] ^= 0x55;
  for (const std::string& damaged : {truncated, flipped, std::string("BWLITM02"), std::string()}) {
    // A fresh set with the very literals the matcher was saved for, so the damage alone can make
    // the restore fail. A failed restore must leave no automaton behind.
    BodySignatureSet target = two_file_set();
    EXPECT_FALSE(restore_literal_automaton(target, bytes_of(damaged)).has_value());
    EXPECT_EQ(target.automaton, nullptr);
  }
}

}  // namespace
}  // namespace brackwen
