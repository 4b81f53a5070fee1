/*
 * Loads hash-list text into a DigestSet through load_hash_text, load_hash_list and
 * load_hash_stream, then checks the loaded and bad line counts and what look-ups find. The tests
 * cover size fields, skipped lines, both field orders, the looser own-list format, and a stream
 * that cuts lines at arbitrary points.
 */
#include "hashdb/hash_list_parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "digest_lookups.h"

namespace brackwen {
namespace {

using ::brackwen::testing::digest_from_hex;
using ::brackwen::testing::kMd5;
using ::brackwen::testing::kSha256;
using ::brackwen::testing::md5_names;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(HashListParserTest, SizeFieldsDecideWhatMatches) {
  struct Case {
    std::string line;
    uint64_t loaded, bad;
    std::vector<uint64_t> matching_sizes;  // of 68, 69, 5'000'000'000
  };
  const std::string d(kMd5);
  // A size of 4294967295, the largest 32-bit value, or more matches like "*", so 99999999999 finds
  // 68 as well. 18446744073709551616 is 2^64, one more than 64 bits hold, and makes the line bad.
  // A single leading plus is accepted; a minus, a second plus or a space is not.
  const std::vector<Case> cases = {
      {d + ":68:Exact", 1, 0, {68}},
      {d + ":*:Any", 1, 0, {68, 69, 5'000'000'000}},
      {d + ":4294967295:AnyToo", 1, 0, {68, 69, 5'000'000'000}},
      {d + ":99999999999:Huge", 1, 0, {68, 69, 5'000'000'000}},
      {d + ":+68:Plus", 1, 0, {68}},
      {d + ": 68:Space", 0, 1, {}},
      {d + "::Empty", 0, 1, {}},
      {d + ":-68:Minus", 0, 1, {}},
      {d + ":+:LonePlus", 0, 1, {}},
      {d + ":++68:TwoPlus", 0, 1, {}},
      {d + ":18446744073709551616:Overflow", 0, 1, {}},
      {d + ":68", 0, 1, {}},
      {d.substr(1) + ":68:Short", 0, 1, {}},
      {d + "0:68:Long", 0, 1, {}},
      {"g" + d.substr(1) + ":68:NotHex", 0, 1, {}},
  };
  for (const auto& c : cases) {
    DigestSet set;
    const LoadCounts counts = load_hash_text(set, c.line, "x.hdb", false);
    EXPECT_EQ(counts, (LoadCounts{c.loaded, c.bad})) << c.line;
    std::vector<uint64_t> matched;
    for (const uint64_t size : {68ull, 69ull, 5'000'000'000ull}) {
      if (!md5_names(set, kMd5, size).empty()) matched.push_back(size);
    }
    EXPECT_EQ(matched, c.matching_sizes) << c.line;
  }
}

TEST(HashListParserTest, NamesFieldsAndComments) {
  DigestSet set;
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF";
  // The comment, the empty line and the one with only spaces count as neither loaded nor bad. The
  // upper-case digest is found by its lower-case spelling, and the field after the name, 73, is
  // not part of the name.
  const std::string text = "# comment\n\n   \r\n" + upper + ":10:Name.A:73\r\n" +
                           "11111111111111111111111111111111:10:\n" + std::string(kSha256) +
                           ":10:Wide";
  EXPECT_EQ(load_hash_text(set, text, "a.hdb", false), (LoadCounts{3, 0}));
  EXPECT_THAT(md5_names(set, kMd5, 10), ElementsAre("Name.A"));
  EXPECT_THAT(md5_names(set, "11111111111111111111111111111111", 10), ElementsAre(""));
  std::vector<DigestHit> hits;
  set.lookup_sha256(digest_from_hex<32>(kSha256), 10, hits);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].name, "Wide");
  EXPECT_EQ(hits[0].source, "a.hdb");
  EXPECT_EQ(set.distinct(), 3u);
}

TEST(HashListParserTest, SizeFirstLines) {
  DigestSet set;
  // The last argument says that the size comes before the digest.
  EXPECT_EQ(load_hash_text(set, "4096:" + std::string(kMd5) + ":Section.A", "a.mdb", true),
            (LoadCounts{1, 0}));
  EXPECT_THAT(md5_names(set, kMd5, 4096), ElementsAre("Section.A"));
  EXPECT_THAT(md5_names(set, kMd5, 4095), IsEmpty());
}

TEST(HashListParserTest, OwnHashListLines) {
  DigestSet set;
  const std::string d(kMd5);
  // Lines here have no size, so the look-ups with 7 match. The digest alone takes the default name
  // passed to the loader, a run of separators counts as one, and ",bad" is the single bad line.
  const std::string text = "\"" + d + "\", \"Quoted.Name\"\r\n" +
                           "11111111111111111111111111111111\n" +
                           "22222222222222222222222222222222;;;Semi\n" + ",bad\n# c\n";
  EXPECT_EQ(load_hash_list(set, text, "own.txt", "HashList.Match"), (LoadCounts{3, 1}));
  EXPECT_THAT(md5_names(set, kMd5, 7), ElementsAre("Quoted.Name"));
  EXPECT_THAT(md5_names(set, "11111111111111111111111111111111", 7), ElementsAre("HashList.Match"));
  EXPECT_THAT(md5_names(set, "22222222222222222222222222222222", 7), ElementsAre("Semi"));
}

// Hands out a string at most chunk_ bytes per read, then reports its end as 0 bytes or, with
// fail_at_end_, as an error that comes after the whole text was delivered.
class ChunkStream : public ByteStream {
 public:
  ChunkStream(std::string data, std::size_t chunk, bool fail_at_end)
      : data_(std::move(data)), chunk_(chunk), fail_at_end_(fail_at_end) {}
  Result<std::size_t> read(std::span<std::byte> into) override {
    if (at_ == data_.size()) {
      if (fail_at_end_) return fail("device gone");
      return 0;
    }
    const std::size_t n = std::min({chunk_, into.size(), data_.size() - at_});
    std::memcpy(into.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string data_;
  std::size_t chunk_;
  bool fail_at_end_;
  std::size_t at_ = 0;
};

TEST(HashListParserTest, StreamedLinesMatchTextLines) {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i * 7919);
    text += std::string(hex) + ":" + std::to_string(i) + ":Name." + std::to_string(i) + "\n";
  }
  text += "bad line\n" + std::string(kMd5) + ":1:" + std::string(1000, 'L');  // long last line
  DigestSet from_text;
  const LoadCounts expected = load_hash_text(from_text, text, "a.hdb", false);
  // One byte per read splits every line, while 1 << 20 exceeds the whole text, which is about 240
  // KB.
  for (const std::size_t chunk : {1ul, 7ul, 4096ul, 1ul << 20}) {
    for (const bool failing : {false, true}) {
      ChunkStream stream(text, chunk, failing);
      DigestSet streamed;
      // The expected counts are the same for the failing stream: lines read before the error stay
      // loaded, and so does the last one, which has no newline to end it.
      EXPECT_EQ(load_hash_stream(streamed, stream, "a.hdb", false), expected);
      EXPECT_EQ(streamed.distinct(), from_text.distinct());
      EXPECT_EQ(md5_names(streamed, kMd5, 1).at(0).size(), 1000u);
    }
  }
}

}  // namespace
}  // namespace brackwen
