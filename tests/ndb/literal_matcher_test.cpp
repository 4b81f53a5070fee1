/*
 * Checks a search for many literals at once against a simple loop over find, on hand-picked and on
 * random text. Occurrences arrive through a callback with a context pointer and are collected as
 * tuples of end, start and id. Their order is promised only by end, so both lists are sorted
 * before they are compared. A second way of scanning reports groups of equal literals and lets the
 * callback stop the scan.
 */
#include "ndb/literal_matcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "support/bytes.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using ::brackwen::testing::bytes_of;
using ::testing::ElementsAreArray;
using testing::IsOk;

using Found = std::tuple<uint64_t, uint64_t, uint32_t>;  // end, start, id

// The callback captures nothing and reaches the vector only through the context pointer, so the
// type in its cast must match what is passed to scan. A failed scan is recorded as a test failure
// and whatever was found so far is still returned.
std::vector<Found> scan_all(const LiteralMatcher& matcher, std::string_view text) {
  std::vector<Found> found;
  auto sink = [](void* context, const LiteralOccurrence& occurrence) {
    static_cast<std::vector<Found>*>(context)->emplace_back(occurrence.end, occurrence.start,
                                                            occurrence.id);
  };
  EXPECT_THAT(matcher.scan(bytes_of(text), sink, &found), IsOk());
  return found;
}

// The plain search every occurrence is checked against.
std::vector<Found> plain_search(const std::vector<std::string>& literals, std::string_view text) {
  // The search moves on by one byte, not by the literal's length, so overlapping hits count: AAAA
  // is found in AAAAAA at 0, 1 and 2.
  std::vector<Found> found;
  for (uint32_t id = 0; id < literals.size(); ++id)
    for (std::size_t at = text.find(literals[id]); at != std::string_view::npos;
         at = text.find(literals[id], at + 1))
      found.emplace_back(at + literals[id].size(), at, id);
  return found;
}

TEST(LiteralMatcherTest, ReportsOverlappingAndEqualLiteralsInOrderOfTheirEnd) {
  // AAAA stands twice and must be reported under both ids, 0 and 2. The last literal needs its
  // explicit length, since it starts with a zero byte.
  const std::vector<std::string> literals = {"AAAA", "AAB", "AAAA", std::string("\0\xff\0", 3)};
  auto matcher = LiteralMatcher::build(literals);
  ASSERT_THAT(matcher, IsOk());
  // This gives nine occurrences: AAAA three times for each of two ids, AAB once at 4, and the
  // binary literal at 8 and 10, sharing a byte.
  const std::string text = std::string("AAAAAAB-") + std::string("\0\xff\0\xff\0", 5);
  std::vector<Found> found = scan_all(**matcher, text);
  ASSERT_FALSE(found.empty());
  // The order has to be checked before the sort below destroys it. Equal ends are allowed, as the
  // two AAAA entries end together.
  for (std::size_t i = 1; i < found.size(); ++i)
    EXPECT_LE(std::get<0>(found[i - 1]), std::get<0>(found[i]));
  std::ranges::sort(found);
  std::vector<Found> expected = plain_search(literals, text);
  std::ranges::sort(expected);
  EXPECT_THAT(found, ElementsAreArray(expected));
}

TEST(LiteralMatcherTest, EqualLiteralsAreSearchedOnceAsAGroup) {
  const std::vector<std::string> literals = {"AAAA", "BBBB", "AAAA"};
  auto matcher = LiteralMatcher::build(literals);
  ASSERT_THAT(matcher, IsOk());
  ASSERT_EQ((*matcher)->group_count(), 2u);
  // With the default limit the callback never asks to stop.
  struct Seen {
    std::vector<LiteralOccurrence> occurrences;
    std::size_t stop_after = SIZE_MAX;
  };
  // Returning true continues the scan. With stop_after at 1 the first occurrence makes the size 1,
  // the comparison is false and the scan ends.
  auto sink = [](void* context, const LiteralOccurrence& occurrence) {
    auto* seen = static_cast<Seen*>(context);
    seen->occurrences.push_back(occurrence);
    return seen->occurrences.size() < seen->stop_after;
  };
  Seen all;
  ASSERT_THAT((*matcher)->scan_groups(bytes_of("AAAAA-BBBB"), sink, &all), IsOk());
  ASSERT_EQ(all.occurrences.size(), 3u);  // AAAA at 0 and 1, BBBB at 6
  // Here the id is a group number, not an index into the literals; group_members turns it into
  // those indices. The first occurrence is an AAAA because it ends at 4, before BBBB ends at 10.
  const uint32_t a_group = all.occurrences[0].id;
  EXPECT_THAT((*matcher)->group_members(a_group), ElementsAreArray({0u, 2u}));
  EXPECT_THAT((*matcher)->group_members(all.occurrences[2].id), ElementsAreArray({1u}));
  Seen first_only{.stop_after = 1};
  ASSERT_THAT((*matcher)->scan_groups(bytes_of("AAAAA-BBBB"), sink, &first_only), IsOk());
  EXPECT_EQ(first_only.occurrences.size(), 1u);
}

TEST(LiteralMatcherTest, AgreesWithAPlainSearchOnRandomText) {
  // The fixed seed repeats the same literals and text in every run. Literals are 4 to 16 letters
  // long, and three letters allow only 81 different words of length four, so hits, overlaps and
  // equal literals are to be expected.
  std::mt19937 random(7);
  std::vector<std::string> literals;
  for (int i = 0; i < 300; ++i) {
    std::string literal(4 + random() % 13, '\0');
    for (char& c : literal) c = static_cast<char>('a' + random() % 3);
    literals.push_back(literal);
  }
  auto matcher = LiteralMatcher::build(literals);
  ASSERT_THAT(matcher, IsOk());
  std::string text(20'000, '\0');
  for (char& c : text) c = static_cast<char>('a' + random() % 3);
  std::vector<Found> found = scan_all(**matcher, text);
  std::ranges::sort(found);
  std::vector<Found> expected = plain_search(literals, text);
  std::ranges::sort(expected);
  EXPECT_THAT(found, ElementsAreArray(expected));
}

TEST(LiteralMatcherTest, RefusesWhatItCannotBuild) {
  EXPECT_FALSE(LiteralMatcher::build({}).has_value());
  // One empty literal refuses the whole set, even next to a usable one.
  const std::vector<std::string> with_empty = {"ABCD", ""};
  EXPECT_FALSE(LiteralMatcher::build(with_empty).has_value());
}

TEST(LiteralMatcherTest, EmptyBufferFindsNothing) {
  const std::vector<std::string> literals = {"ABCD"};
  auto matcher = LiteralMatcher::build(literals);
  ASSERT_THAT(matcher, IsOk());
  // The scan itself must succeed here, which scan_all checks; an empty buffer is not an error.
  EXPECT_TRUE(scan_all(**matcher, "").empty());
}

}  // namespace
}  // namespace brackwen
