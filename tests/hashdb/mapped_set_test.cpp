/*
 * Writes digest sets into an index file, opens the file as a mapping and checks that a set built
 * over it with DigestSet::from_mapping answers like the one in memory. The order is fixed: insert,
 * finalize_set, apply_ignore_to_set where needed, write the section, open, map. The SetRef
 * returned by the writing step tells from_mapping where the tables and names lie, so some tests
 * alter it to see what is refused or how a look-up copes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/hex.h"
#include "hashdb/coding.h"
#include "hashdb/digest_set.h"
#include "hashdb/set_section.h"
#include "platform/files.h"
#include "support/mapping_resident.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using testing::IsOk;
using testing::TempDir;

// Writes 8 bytes of lead-in and the set's section; returns the section's reference.
SetRef write_section_file(const DigestSet& set, const std::filesystem::path& path) {
  auto writer = IndexWriter::create(path);
  EXPECT_THAT(writer, IsOk());
  // These eight bytes put the section at offset 8, which the offset checks further down count on.
  EXPECT_THAT(writer->write_counted("BWIDX001"), IsOk());
  auto ref = write_set_section(set, *writer);
  EXPECT_THAT(ref, IsOk());
  EXPECT_THAT(writer->finish(), IsOk());
  return *ref;
}

// Sorts copies of the names and sources, so two look-ups compare equal whatever order they report,
// while repeated hits still count.
std::vector<std::pair<std::string, std::string>> as_pairs(const std::vector<DigestHit>& hits) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& hit : hits) out.emplace_back(hit.name, hit.source);
  std::sort(out.begin(), out.end());
  return out;
}

// The mapped look-ups agree with the in-memory ones on generated sets, present digests (with
// duplicates, sizes and ignored entries) and absent ones alike.
TEST(MappedSetTest, AgreesWithTheInMemorySet) {
  TempDir dir;
  std::mt19937_64 random(42);
  DigestSet set;
  std::vector<std::array<uint8_t, 32>> digests;
  for (int i = 0; i < 20'000; ++i) {
    std::array<uint8_t, 32> d;
    for (auto& b : d) b = static_cast<uint8_t>(random());
    if (i % 5 == 0) d[0] = d[1] = 0;                         // crowd one prefix bucket
    if (i % 7 == 0 && !digests.empty()) d = digests.back();  // duplicates
    digests.push_back(d);
    // All three widths are cut from the front of the same 32 bytes, so the loop below can derive
    // each look-up key from digests[i].
    const std::size_t width = i % 3 == 0 ? 16 : (i % 3 == 1 ? 20 : 32);
    const std::string size = i % 4 == 0 ? "*" : std::to_string(i % 10);
    set.insert_digest(to_hex(std::span(d).first(width)),
                      size == "*" ? std::nullopt : std::optional<uint64_t>(std::stoull(size)),
                      "Name." + std::to_string(i % 97),
                      set.intern_source(i % 2 ? "a.hdb" : "b.hsb"));
  }
  set.finalize_set();
  set.apply_ignore_to_set(NameSet{"Name.5", "Name.6"});
  const SetRef ref = write_section_file(set, dir / "set.bwx");
  auto index = MappedIndex::open(dir / "set.bwx");
  ASSERT_THAT(index, IsOk());
  auto mapped = DigestSet::from_mapping(*index, ref);
  ASSERT_THAT(mapped, IsOk());
  EXPECT_TRUE(mapped->is_mapped());
  EXPECT_EQ(mapped->distinct(), set.distinct());

  for (int i = 0; i < 20'000; ++i) {
    auto d = digests[i];
    // Byte 31 lies outside the first 16 and 20 bytes, so this changes the SHA-256 key and leaves
    // the MD5 and SHA-1 keys as they were.
    if (i % 11 == 0) d[31] ^= 1;  // absent
    // Inserted sizes run from 0 to 9 or are open, so 5'000'000'000 can match only the open ones.
    for (const uint64_t size : {0ull, 3ull, 5'000'000'000ull}) {
      std::vector<DigestHit> want, got;
      set.lookup_md5(std::span<const uint8_t, 16>(d.data(), 16), size, want);
      mapped->lookup_md5(std::span<const uint8_t, 16>(d.data(), 16), size, got);
      set.lookup_sha1(std::span<const uint8_t, 20>(d.data(), 20), size, want);
      mapped->lookup_sha1(std::span<const uint8_t, 20>(d.data(), 20), size, got);
      set.lookup_sha256(std::span<const uint8_t, 32>(d.data(), 32), size, want);
      mapped->lookup_sha256(std::span<const uint8_t, 32>(d.data(), 32), size, got);
      ASSERT_EQ(as_pairs(want), as_pairs(got)) << i;
    }
  }
}

// A scan looks digests up all over a table many times larger than what it finds: the pages
// each look-up read are given back, so the mapping holds nothing resident afterwards, while every
// entry is still found by its name.
TEST(MappedSetTest, LookUpsLeaveNoPagesOfTheMappingResident) {
  TempDir dir;
  std::mt19937_64 random(9);
  DigestSet set;
  // 200,000 digests of 16 bytes are 3.2 MB before names, far above the 64 KiB allowed at the end.
  std::vector<std::array<uint8_t, 16>> digests(200'000);
  for (std::size_t i = 0; i < digests.size(); ++i) {
    for (auto& b : digests[i]) b = static_cast<uint8_t>(random());
    set.insert_digest(to_hex(digests[i]), std::nullopt, "Name." + std::to_string(i), 0);
  }
  set.finalize_set();
  const SetRef ref = write_section_file(set, dir / "set.bwx");
  auto index = MappedIndex::open(dir / "set.bwx");
  ASSERT_THAT(index, IsOk());
  auto mapped = DigestSet::from_mapping(*index, ref);
  ASSERT_THAT(mapped, IsOk());
  for (std::size_t i = 0; i < digests.size(); i += 97) {
    std::vector<DigestHit> hits;
    mapped->lookup_md5(digests[i], 1, hits);
    ASSERT_EQ(hits.size(), 1u) << i;
    EXPECT_EQ(hits[0].name, "Name." + std::to_string(i));
  }
  // The index is still open here, so the mapping exists and a low figure means its pages were
  // given back.
  EXPECT_LT(testing::resident_kib_of_mapping((*index)->bytes().data()), 64u);
}

TEST(MappedSetTest, PrefixTableCountsRecordsBelowEachSlot) {
  TempDir dir;
  DigestSet set;
  for (const char* hex : {"0000aaaaaaaaaaaaaaaaaaaaaaaaaaaa", "0001aaaaaaaaaaaaaaaaaaaaaaaaaaaa",
                          "ffffaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    ASSERT_TRUE(set.insert_digest(hex, std::nullopt, "N", 0));
  }
  set.finalize_set();
  const SetRef ref = write_section_file(set, dir / "set.bwx");
  EXPECT_EQ(ref.md5.off, 8u);
  EXPECT_EQ(ref.md5.count, 3u);
  EXPECT_EQ(ref.sha1, TableRef{});
  auto bytes = read_file(dir / "set.bwx");
  ASSERT_THAT(bytes, IsOk());
  // Reads slot k of the MD5 prefix table: four little-endian bytes per slot, starting right after
  // the 8-byte lead-in.
  auto slot = [&](std::size_t k) {
    return load_le<uint32_t>(reinterpret_cast<const std::byte*>(bytes->data()) + 8 + 4 * k);
  };
  // A slot holds how many records have a smaller 16-bit prefix. Slot 65,535 is 2 because ffff
  // itself does not count there, and the extra slot 65,536 holds the total, 3. The records for
  // prefix k thus run from slot k up to slot k + 1.
  EXPECT_EQ(slot(0), 0u);
  EXPECT_EQ(slot(1), 1u);
  EXPECT_EQ(slot(2), 2u);
  EXPECT_EQ(slot(65'535), 2u);
  EXPECT_EQ(slot(65'536), 3u);
}

TEST(MappedSetTest, EmptySetWritesOnlyItsNames) {
  TempDir dir;
  DigestSet set;
  set.insert_digest("0000aaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt, "Gone", 0);
  set.finalize_set();
  set.apply_ignore_to_set(NameSet{"Gone"});
  const SetRef ref = write_section_file(set, dir / "set.bwx");
  // An ignored entry is not written, and without records there is no table. The names blob still
  // holds the 4 bytes of Gone and so starts right at offset 8.
  EXPECT_EQ(ref.md5, TableRef{});
  EXPECT_EQ(ref.names_off, 8u);
  EXPECT_EQ(ref.names_len, 4u);
  EXPECT_EQ(ref.distinct, 0u);
  auto index = MappedIndex::open(dir / "set.bwx");
  ASSERT_THAT(index, IsOk());
  auto mapped = DigestSet::from_mapping(*index, ref);
  ASSERT_THAT(mapped, IsOk());
  std::vector<DigestHit> hits;
  const std::array<uint8_t, 16> d{0,    0,    0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                                  0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  mapped->lookup_md5(d, 0, hits);
  EXPECT_TRUE(hits.empty());
}

TEST(MappedSetTest, ValidationRefusesTablesOutsideTheFile) {
  TempDir dir;
  DigestSet set;
  set.insert_digest("0000aaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt, "N", 0);
  set.finalize_set();
  const SetRef good = write_section_file(set, dir / "set.bwx");
  auto index = MappedIndex::open(dir / "set.bwx");
  ASSERT_THAT(index, IsOk());
  // Each copy of the good reference gets one wrong part, so a refusal can be traced to that part.
  std::vector<SetRef> bad(6, good);
  // The table holds one record, so its last slot says 1 and not 2.
  bad[0].md5.count = 2;                  // last prefix slot differs
  bad[1].md5.off = (*index)->size();     // past the end
  bad[2].md5.count = UINT64_MAX / 2;     // extent overflows
  bad[3].names_len = (*index)->size();   // names past the end
  bad[4].names_off = UINT64_MAX;         // names offset overflows
  bad[5].sha256 = {UINT64_MAX - 10, 1};  // prefix table offset overflows
  for (const auto& ref : bad) EXPECT_FALSE(DigestSet::from_mapping(*index, ref).has_value());
  SetRef unchecked = good;
  unchecked.sha1.off = UINT64_MAX;  // a table of count 0 is never checked
  EXPECT_THAT(DigestSet::from_mapping(*index, unchecked), IsOk());
}

TEST(MappedSetTest, BadNamesAndSourcesReadAsQuestionMarks) {
  TempDir dir;
  DigestSet set;
  set.insert_digest("0000aaaaaaaaaaaaaaaaaaaaaaaaaaaa", std::nullopt, "Name", 0);
  set.finalize_set();
  SetRef ref = write_section_file(set, dir / "set.bwx");
  // The file stays intact; the reference alone is altered. Mapping it passes because the shortened
  // names still fit in the file, so the look-up itself has to check the record's name and source.
  ref.names_len = 2;    // the name now lies past the blob
  ref.sources.clear();  // and the source past the list
  auto index = MappedIndex::open(dir / "set.bwx");
  ASSERT_THAT(index, IsOk());
  auto mapped = DigestSet::from_mapping(*index, ref);
  ASSERT_THAT(mapped, IsOk());
  std::vector<DigestHit> hits;
  const std::array<uint8_t, 16> d{0,    0,    0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa,
                                  0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  mapped->lookup_md5(d, 0, hits);
  ASSERT_EQ(hits.size(), 1u);
  // The digest does match, so the hit is kept with question marks rather than dropped.
  EXPECT_EQ(hits[0].name, "?");
  EXPECT_EQ(hits[0].source, "?");
}

}  // namespace
}  // namespace brackwen
