/*
 * Tests the index file from both sides: what write_index stores and what open_index accepts. The
 * fixture builds one good index from a small signature folder and keeps the lookups of the
 * in-memory database as the expected answers, so an opened index is judged by what it finds.
 * Damage tests copy the good bytes, patch the body, the tables, the JSON header or the 24-byte
 * trailer, and write the result back over the same path. The last part feeds in seeded random
 * damage and checks the cut of an overlong signature name.
 */
#include "clamav/index_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "clamav/fingerprint.h"
#include "clamav/index_test_support.h"
#include "ndb/ndb_parser.h"
#include "support/matchers.h"

namespace brackwen {
namespace {

using testing::HasError;
using testing::HasErrorMessage;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::TempDir;

// Holds one good index and what is needed to damage it. The file is read from its end: the last 24
// bytes are the header's offset, its length and the magic BWIDXEND, and the offset leads to the
// JSON header, which in turn locates the body signatures, hash tables and names.
class IndexFileTest : public ::testing::Test {
 protected:
  // The fingerprint must describe the folder before the index is written, because open_index later
  // compares it with the one stored in the header. The expected lookups come from the database as
  // loaded from its files, so they do not depend on the index code under test. A failed ASSERT
  // here keeps the test body from running.
  void SetUp() override {
    testing::write_fixture_folder(db_dir_);
    auto fingerprint = fingerprint_database_dir(db_dir_.path(), false);
    ASSERT_THAT(fingerprint, IsOk());
    fingerprint_ = *fingerprint;
    auto db = load_database_dir(db_dir_.path(), false);
    ASSERT_THAT(db, IsOk());
    expected_ = testing::fixture_lookups(*db);
    coverage_ = db->coverage;
    ASSERT_THAT(write_index(*db, fingerprint_, path_), IsOk());
    good_bytes_ = testing::read_all(path_);
  }

  // Writes `bytes` as the index and opens it.
  Result<SignatureDb> open_bytes(const std::string& bytes) {
    // This overwrites the fixture's own index, so tests that need the original must start from
    // good_bytes_, not from the file.
    EXPECT_THAT(write_file(path_, bytes), IsOk());
    return open_index(path_, fingerprint_);
  }

  // The index with its header replaced by `change(header)`, trailer rewritten to match.
  std::string with_header(const std::function<void(IndexHeader&)>& change) {
    // The header is the last part before the trailer, so its text may grow or shrink without
    // moving the body or the tables, and the offsets inside it stay true unless `change` alters
    // them.
    const uint64_t off = testing::u64_at(good_bytes_, good_bytes_.size() - 24);
    const uint64_t len = testing::u64_at(good_bytes_, good_bytes_.size() - 16);
    auto header = parse_index_header_json(std::string_view(good_bytes_).substr(off, len));
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void.
    EXPECT_THAT(header, IsOk());
    change(*header);
    return with_header_text(index_header_to_json(*header));
  }
  // Accepts text that need not be valid JSON. The trailer gets the real length of that text, so a
  // refusal comes from the header's content and not from a length that disagrees.
  std::string with_header_text(const std::string& json) {
    const uint64_t off = testing::u64_at(good_bytes_, good_bytes_.size() - 24);
    std::string bytes = good_bytes_.substr(0, off) + json;
    std::string trailer(24, '\0');
    testing::put_u64(trailer, 0, off);
    testing::put_u64(trailer, 8, json.size());
    trailer.replace(16, 8, "BWIDXEND");
    return bytes + trailer;
  }
  IndexHeader header() {
    const uint64_t off = testing::u64_at(good_bytes_, good_bytes_.size() - 24);
    const uint64_t len = testing::u64_at(good_bytes_, good_bytes_.size() - 16);
    return *parse_index_header_json(std::string_view(good_bytes_).substr(off, len));
  }

  TempDir db_dir_;
  TempDir index_dir_;
  // Initialised from index_dir_, so it must stay declared after it: members are constructed in
  // order of declaration.
  std::filesystem::path path_ = index_dir_ / "test.bwx";
  Fingerprint fingerprint_;
  std::vector<std::string> expected_;
  Coverage coverage_;
  std::string good_bytes_;
};

TEST_F(IndexFileTest, OpensToTheSameDatabaseMappedInPlace) {
  auto db = open_index(path_, fingerprint_);
  ASSERT_THAT(db, IsOk());
  // Being mapped means the hash sets read their tables from the index file instead of holding
  // copies, which is why damage to the file matters when it is opened.
  EXPECT_TRUE(db->bad.is_mapped());
  EXPECT_TRUE(db->sections.is_mapped());
  EXPECT_TRUE(db->good.is_mapped());
  EXPECT_EQ(testing::fixture_lookups(*db), expected_);
  EXPECT_EQ(db->coverage, coverage_);
  // open_index fills in `index` itself, so a caller can tell an opened index from a freshly built
  // one.
  EXPECT_EQ(db->index, IndexUse(IndexUsed{path_}));
  EXPECT_NE(db->body.automaton, nullptr);
  // The first open built the matcher and cached it; the second restores it from the cache.
  EXPECT_TRUE(std::filesystem::exists(matcher_cache_path(path_)));
  auto again = open_index(path_, fingerprint_);
  ASSERT_THAT(again, IsOk());
  EXPECT_NE(again->body.automaton, nullptr);
  EXPECT_EQ(testing::fixture_lookups(*again), expected_);
  // A damaged cache is refused by the matcher and rebuilt, never used.
  ASSERT_THAT(write_file(matcher_cache_path(path_), "damaged"), IsOk());
  auto rebuilt = open_index(path_, fingerprint_);
  ASSERT_THAT(rebuilt, IsOk());
  EXPECT_NE(rebuilt->body.automaton, nullptr);
  // The rebuilt matcher is also written back over the damaged cache, so a later open finds a new
  // cache there.
  EXPECT_NE(testing::read_all(matcher_cache_path(path_)), "damaged");
}

TEST_F(IndexFileTest, AMappedDatabaseCannotBeIndexedAgain) {
  auto db = open_index(path_, fingerprint_);
  ASSERT_THAT(db, IsOk());
  // The target is a new name in a writable folder, so the refusal is due to the database being
  // mapped and not to the destination.
  EXPECT_THAT(write_index(*db, fingerprint_, index_dir_ / "again.bwx"),
              HasError("only a database read from its files can be indexed"));
}

TEST_F(IndexFileTest, EmptyDatabaseLayout) {
  TempDir empty;
  auto db = load_database_dir(empty.path(), false);
  ASSERT_THAT(db, IsOk());
  const auto path = index_dir_ / "empty.bwx";
  // The fixture's fingerprint belongs to another folder, which does no harm: write_index stores
  // what it is given, and the open below passes the same one.
  ASSERT_THAT(write_index(*db, fingerprint_, path), IsOk());
  const std::string bytes = testing::read_all(path);
  EXPECT_EQ(bytes.substr(0, 8), "BWIDX001");
  // With no data the header directly follows the eight magic bytes.
  EXPECT_EQ(testing::u64_at(bytes, bytes.size() - 24), 8u);
  EXPECT_EQ(bytes.substr(bytes.size() - 8), "BWIDXEND");
  // 32 bytes are not header text: 8 of leading magic and 24 of trailer.
  auto header = parse_index_header_json(std::string_view(bytes).substr(8, bytes.size() - 32));
  ASSERT_THAT(header, IsOk());
  // Empty tables are stored as a default TableRef, while empty names and an empty body still carry
  // the current offset, 8, with length 0. The reader must accept both forms.
  for (const SetRef* set : {&header->bad, &header->sections, &header->good}) {
    EXPECT_EQ(set->md5, TableRef{});
    EXPECT_EQ(set->sha256, TableRef{});
    EXPECT_EQ(set->names_off, 8u);
    EXPECT_EQ(set->names_len, 0u);
  }
  EXPECT_EQ(header->body.off, 8u);
  EXPECT_EQ(header->body.len, 0u);
  auto opened = open_index(path, fingerprint_);
  ASSERT_THAT(opened, IsOk());
  // Without body signatures there is nothing to match, so no matcher is made and a null automaton
  // is a valid result. Callers have to allow for it.
  EXPECT_EQ(opened->body.automaton, nullptr);
}

TEST_F(IndexFileTest, HeaderJsonRoundTripsLargeTimes) {
  IndexHeader h = header();
  // This is about a thousand times the largest 64-bit value, so the number survives only if both
  // writer and parser keep all 128 bits. Going through uint64_t or double would lose the final
  // 007.
  h.fingerprint.files[0].mtime_ns = static_cast<unsigned __int128>(UINT64_MAX) * 1000 + 7;
  const std::string json = index_header_to_json(h);
  EXPECT_THAT(json, HasSubstr("\"mtime_ns\":18446744073709551615007,"));
  auto back = parse_index_header_json(json);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(back->fingerprint, h.fingerprint);
  EXPECT_TRUE(same_inputs(back->fingerprint, h.fingerprint));
  EXPECT_EQ(index_file_name(h.fingerprint).size(), 36u);
}

// Every refusal check, each reached by patching the bytes of a good index.
TEST_F(IndexFileTest, RefusesDamagedFilesWithTheCheckThatFailed) {
  const std::string& good = good_bytes_;
  const uint64_t size = good.size();
  const IndexHeader h = header();
  // Changes one byte and keeps the size, so the trailer still points at the header and later
  // checks can be reached.
  auto patched = [&](std::size_t at, char value) {
    std::string bytes = good;
    bytes[at] = value;
    return bytes;
  };
  // Changes the header's offset and length but leaves the trailing magic alone, so the range
  // checks are reached. With an offset of UINT64_MAX - 3, a length above 3 wraps the sum round to
  // a small number that a plain comparison with the file size would accept.
  auto trailer = [&](uint64_t off, uint64_t len) {
    std::string bytes = good;
    testing::put_u64(bytes, size - 24, off);
    testing::put_u64(bytes, size - 16, len);
    return bytes;
  };
  // Offset plus length equals size - 24, where the trailer starts. A length one greater therefore
  // takes the first trailer byte into the JSON text, and one 25 greater ends at size + 1, just
  // past the file.
  const uint64_t header_off = testing::u64_at(good, size - 24);
  const uint64_t header_len = testing::u64_at(good, size - 16);
  const uint64_t body = h.body.off;
  // The first body record opens with its name length, two bytes with the low one first.
  const uint16_t name_len = static_cast<uint8_t>(good[body]) | static_cast<uint8_t>(good[body + 1])
                                                                   << 8;
  // Skips the length field, the name and two more bytes: a 10-byte name puts the target code at
  // body + 14, with the offset form in the next byte.
  const std::size_t target_at = body + 2 + name_len + 2;
  const uint32_t regex_len =
      load_le<uint32_t>(reinterpret_cast<const std::byte*>(good.data() + target_at + 18));
  // The regex length takes four bytes at target_at + 18, so the regex starts at + 22. Eight more
  // bytes follow it before the two-byte length of the first literal.
  const std::size_t literal_len_at = target_at + 22 + regex_len + 8;

  struct Case {
    std::string what;
    std::string bytes;
    std::string message;
  };
  // The last four-byte prefix slot of a table starts at 65,536 * 4 = 262,144, so the digests begin
  // at 262,148 and + 5 hits the sixth byte of the first one. A body offset of UINT64_MAX plus a
  // length n wraps to n - 1, which an end check on the sum alone would miss.
  const std::vector<Case> cases = {
      {"31 bytes", good.substr(0, 31), "not an index file or cut short"},
      {"cut by one", good.substr(0, size - 1), "not an index file or cut short"},
      {"leading magic", patched(0, 'X'), "not an index file or cut short"},
      {"trailing magic", patched(size - 1, 'X'), "not an index file or cut short"},
      {"header offset wraps", trailer(UINT64_MAX - 3, header_len), "bad header"},
      {"header past the end", trailer(header_off, header_len + 25), "header outside the file"},
      {"header text trailing bytes", trailer(header_off, header_len + 1), "header"},
      {"header not JSON", patched(header_off, '['), "header"},
      {"header key missing",
       with_header_text(index_header_to_json(h).substr(0, header_len - 1) + "x}"), "header"},
      {"body past the end", with_header([&](IndexHeader& x) { x.body.len = size; }),
       "body signatures outside the file"},
      {"body offset wraps", with_header([&](IndexHeader& x) { x.body.off = UINT64_MAX; }),
       "body signatures outside the file"},
      {"target code 2", patched(target_at, 2), "body signatures damaged"},
      {"offset form 4", patched(target_at + 1, 4), "body signatures damaged"},
      {"literal length 0",
       [&] {
         // Both bytes of the length are cleared, since one left over could still give a nonzero
         // length.
         std::string b = good;
         b[literal_len_at] = 0;
         b[literal_len_at + 1] = 0;
         return b;
       }(),
       "body signatures damaged"},
      {"body count lies", with_header([&](IndexHeader& x) { x.body.count += 1; }),
       "body signatures damaged"},
      {"flipped body byte", patched(body + 3, good[body + 3] ^ 0x20), "body signatures damaged"},
      {"table count lies", with_header([&](IndexHeader& x) { x.bad.md5.count += 1; }),
       "hash table damaged"},
      {"table past the end", with_header([&](IndexHeader& x) { x.bad.sha256.off = size; }),
       "hash table damaged"},
      {"last prefix slot", patched(h.bad.md5.off + 262'144, good[h.bad.md5.off + 262'144] + 1),
       "hash table damaged"},
      {"flipped digest byte",
       patched(h.bad.md5.off + 262'148 + 5, good[h.bad.md5.off + 262'148 + 5] ^ 1),
       "hash table damaged"},
      {"flipped name byte", patched(h.bad.names_off + 2, good[h.bad.names_off + 2] ^ 1),
       "hash table damaged"},
      {"source name changed",
       with_header([&](IndexHeader& x) { x.sections.sources[0] = "other.mdb"; }),
       "hash table damaged"},
      {"names past the end", with_header([&](IndexHeader& x) { x.good.names_len = size; }),
       "hash table damaged"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(open_bytes(c.bytes), HasErrorMessage(c.message)) << c.what;
  }
  // The control case: an unchanged header put through the same rewriting is accepted, so the
  // refusals above come from the changes and not from the helper.
  EXPECT_THAT(open_bytes(with_header([](IndexHeader&) {})), IsOk());
}

TEST_F(IndexFileTest, RefusesAnIndexOfOtherInputs) {
  // One input is changed at a time in a copy of the fingerprint while the file stays good, so a
  // field left out of the comparison would show up as an accepted index.
  std::vector<std::function<void(Fingerprint&)>> changes = {
      [](Fingerprint& f) { f.files[0].mtime_ns += 1; },
      [](Fingerprint& f) { f.files[0].size += 1; },
      [](Fingerprint& f) { f.files.pop_back(); },
      [](Fingerprint& f) { f.files[1].version = 8; },
      [](Fingerprint& f) { f.pua = true; },
      [](Fingerprint& f) { f.app = "0.1.8"; },
      [](Fingerprint& f) { f.revision += 1; },
      [](Fingerprint& f) { f.dir += "x"; },
  };
  for (const auto& change : changes) {
    Fingerprint other = fingerprint_;
    change(other);
    EXPECT_THAT(open_index(path_, other), HasError("built from other inputs"));
  }
  // A missing file reports the system's ENOENT, not a mismatch of inputs.
  EXPECT_THAT(open_index(index_dir_ / "missing.bwx", fingerprint_),
              HasError(HasSubstr("os error 2")));
}

TEST_F(IndexFileTest, VersionMayBeMissingOrNull) {
  const IndexHeader h = header();
  std::string json = index_header_to_json(h);
  // Only the first null version is removed. The parsed fingerprint must still equal the original,
  // so absent and null mean the same.
  const std::size_t at = json.find(",\"version\":null");
  ASSERT_NE(at, std::string::npos);
  json.erase(at, std::string(",\"version\":null").size());
  auto parsed = parse_index_header_json(json);
  ASSERT_THAT(parsed, IsOk());
  EXPECT_EQ(parsed->fingerprint, h.fingerprint);
  EXPECT_THAT(parse_index_header_json(json + " \n\t"), IsOk());
  EXPECT_THAT(parse_index_header_json(json + " x"), ::testing::Not(IsOk()));
  // Inserted right after the opening brace, so the key appears a second time when the parser
  // reaches the header's own built_unix.
  std::string twice = json;
  twice.insert(1, "\"built_unix\":1,");
  EXPECT_THAT(parse_index_header_json(twice), HasError(HasSubstr("duplicate field")));
}

// Random damage never crashes the reader, and whatever it accepts answers as the original.
TEST_F(IndexFileTest, MutatedFilesAreRefusedOrReadCorrectly) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(7);
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    std::string bytes = good_bytes_;
    switch (round % 3) {
      case 0:
        for (int k = 0, n = 1 + random() % 4; k < n; ++k) {
          // The mask runs from 1 to 255 and is never zero, so each step really alters its byte.
          bytes[random() % bytes.size()] ^= static_cast<char>(1 + random() % 255);
        }
        break;
      case 1:
        // The remainder is below the current size, so the file always gets shorter, possibly
        // empty.
        bytes.resize(random() % bytes.size());
        break;
      case 2: {  // damage inside the header text, where the bounds checks are
        const uint64_t off = testing::u64_at(bytes, bytes.size() - 24);
        bytes[off + random() % (bytes.size() - 24 - off)] = "0123456789:,\"{}[]x"[random() % 18];
        break;
      }
    }
    auto db = open_bytes(bytes);
    // A refusal is a correct outcome. Acceptance is possible too, for instance when the header
    // character drawn equals the one already there.
    if (!db) continue;
    ++accepted;
    EXPECT_EQ(testing::fixture_lookups(*db), expected_) << "round " << round;
  }
  RecordProperty("accepted", accepted);
}

}  // namespace
}  // namespace brackwen

namespace brackwen {
namespace {

// The writer cuts a name longer than its length field at a character boundary, so the
// reader (which refuses names that are not UTF-8) never refuses a file the writer made.
TEST(IndexBodyTest, LongNamesAreCutAtACharacterBoundary) {
  testing::TempDir dir;
  SignatureDb db;
  // The two-byte character would end at 65,536, one more than a 16-bit length can hold. A cut at
  // 65,535 would split it, so the name has to stop at 65,534.
  const std::string name = std::string(65'534, 'a') + "\xC3\xA9" + "tail";
  ASSERT_EQ(parse_ndb_text(db.body, name + ":0:*:41424344", NameSet{}, "x.ndb"), 1u);
  Fingerprint fingerprint;
  fingerprint.app = "test";
  ASSERT_THAT(write_index(db, fingerprint, dir / "x.bwx"), testing::IsOk());
  auto opened = open_index(dir / "x.bwx", fingerprint);
  ASSERT_THAT(opened, testing::IsOk());
  ASSERT_EQ(opened->body.signatures.size(), 1u);
  EXPECT_EQ(opened->body.signatures[0].name, std::string(65'534, 'a'));
  EXPECT_EQ(opened->body.literals[0], "ABCD");
}

}  // namespace
}  // namespace brackwen
