/*
 * Feeds digests, names and sources into an in-memory set and reads them back by MD5 look-up.
 * Entries go in either singly, with finalize_set called before the look-up, or as hash-list text
 * through load_hash_text. The checks cover cut names, ignored entries and the limit on sources.
 */
#include "hashdb/digest_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "digest_lookups.h"
#include "hashdb/hash_list_parser.h"

namespace brackwen {
namespace {

using ::brackwen::testing::digest_from_hex;
using ::brackwen::testing::kMd5;
using ::brackwen::testing::md5_names;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(DigestSetTest, LongNamesAreCutAtACharacterBoundary) {
  DigestSet set;
  // The name is 65,536 bytes, one over the 65,535 that are kept. A plain cut would leave half of
  // the two-byte character, so the whole character goes and 65,534 bytes stay.
  std::string name(65'534, 'a');
  name += "\xC3\xA9";  // byte 65,535 falls inside this character
  EXPECT_TRUE(set.insert_digest(kMd5, std::nullopt, name, 0));
  set.finalize_set();
  const auto names = md5_names(set, kMd5, 1);
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0], std::string(65'534, 'a'));

  DigestSet plain;
  EXPECT_TRUE(plain.insert_digest(kMd5, std::nullopt, std::string(70'000, 'b'), 0));
  plain.finalize_set();
  EXPECT_EQ(md5_names(plain, kMd5, 1).at(0).size(), 65'535u);
}

TEST(DigestSetTest, IgnoreListMarksEntriesAndRecountsDistinct) {
  DigestSet set;
  const std::string d(kMd5);
  load_hash_text(set,
                 d + ":*:Keep\n" + d + ":*:Drop\n" + "22222222222222222222222222222222:*:Drop\n",
                 "a.hdb", false);
  EXPECT_EQ(set.distinct(), 2u);
  EXPECT_THAT(md5_names(set, kMd5, 1), ::testing::UnorderedElementsAre("Keep", "Drop"));
  EXPECT_THAT(set.apply_ignore_to_set(NameSet{}), IsEmpty());
  const auto marked = set.apply_ignore_to_set(NameSet{"Drop"});
  // Both Drop entries come from a.hdb, hence 2; the digest starting 2222 had no other name, so
  // distinct falls from 2 to 1.
  EXPECT_EQ(marked, (std::map<std::string, uint64_t>{{"a.hdb", 2}}));
  EXPECT_THAT(md5_names(set, kMd5, 1), ElementsAre("Keep"));
  EXPECT_EQ(set.distinct(), 1u);
}

TEST(DigestSetTest, SourcesPastTheLimitShareTheLastIndex) {
  DigestSet set;
  for (int i = 0; i < 300; ++i) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i);
    load_hash_text(set, std::string(hex) + ":*:N", "file" + std::to_string(i) + ".hdb", false);
  }
  auto source_of = [&](int i) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i);
    std::vector<DigestHit> hits;
    set.lookup_md5(digest_from_hex<16>(hex), 0, hits);
    return std::string(hits.at(0).source);
  };
  EXPECT_EQ(source_of(254), "file254.hdb");
  EXPECT_EQ(source_of(255), "file255.hdb");
  // Index 255 is the last one, so sources 256 to 299 are reported under the name that took it.
  EXPECT_EQ(source_of(299), "file255.hdb");
  EXPECT_EQ(set.intern_source("file3.hdb"), 3);
}

}  // namespace
}  // namespace brackwen
