/*
 * Loads folders of signature files written on the spot and checks what ends up in the database:
 * which files are read, how their lines are counted, and which damage makes the whole load fail.
 * The usual path is to write files into a TempDir, call load_database_dir and look at the coverage
 * counts and at the hits for one fixed digest. The flag passed to the load decides whether the hdu
 * kind is read or only counted as unread. Containers are put together in memory, so that a test
 * can cut or alter them at a chosen byte. Some tests change the environment or an allocation limit
 * shared by the whole process, and put it back before their first fatal check.
 */
#include "clamav/signature_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.h"
#include "clamav/allocation_limit.h"
#include "clamav/container_fixture.h"
#include "clamav/signature_kinds.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using testing::cld;
using testing::cvd;
using testing::cvd_header;
using ::testing::ElementsAre;
using testing::HasError;
using testing::HasErrorMessage;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::IsOk;
using ::testing::Pair;
using testing::TempDir;

constexpr std::string_view kMd5 = "0123456789abcdef0123456789abcdef";
// The digest of kMd5 as bytes. Signature files are written with the text and searched with the
// bytes, so the two must change together or every expected hit goes missing.
const std::array<uint8_t, 16> kMd5Bytes = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                                           0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

// Looks up the fixed digest together with a size and gives each hit as name@source, so that one
// ElementsAre checks the name, the file it came from, the number of hits and their order. For
// section signatures the size is that of the section, which their lines put before the digest.
std::vector<std::string> md5_hits(const DigestSet& set, uint64_t size) {
  std::vector<DigestHit> hits;
  set.lookup_md5(kMd5Bytes, size, hits);
  std::vector<std::string> out;
  for (const auto& hit : hits) out.push_back(std::string(hit.name) + "@" + std::string(hit.source));
  return out;
}

TEST(SignatureKindsTest, Extensions) {
  EXPECT_EQ(lowercase_extension("main.CVD"), "cvd");
  // A dot that starts the name begins no extension, so a file called just ".hdb" is not a hash
  // list. The folder test below relies on this.
  EXPECT_EQ(lowercase_extension(".hdb"), "");
  EXPECT_EQ(lowercase_extension(".."), "");
  EXPECT_EQ(lowercase_extension("noext"), "");
  EXPECT_EQ(lowercase_extension("a.b."), "");
  EXPECT_EQ(lowercase_extension("dir.x/name.NdB"), "ndb");
  // Lowercasing goes beyond ASCII: the UTF-8 bytes C3 89 (É) become C3 A9 (é).
  EXPECT_EQ(lowercase_extension("x.\xC3\x89XT"), "\xC3\xA9xt");
  EXPECT_TRUE(is_loadable_extension("hdu", true));
  EXPECT_FALSE(is_loadable_extension("hdu", false));
  // A container is not a signature kind itself, so it gets false even with the flag set. The load
  // recognises containers separately.
  EXPECT_FALSE(is_loadable_extension("cvd", true));
}

TEST(SignatureDbTest, EmptyFolderGivesEmptyDatabase) {
  TempDir dir;
  auto db = load_database_dir(dir.path(), false);
  ASSERT_THAT(db, IsOk());
  EXPECT_EQ(db->coverage, Coverage{});
  EXPECT_EQ(db->bad.distinct(), 0u);
  EXPECT_TRUE(db->body.signatures.empty());
  EXPECT_FALSE(db->index.has_value());
}

TEST(SignatureDbTest, LooseFilesLinksFoldersAndFifos) {
  TempDir dir;
  // The second line cannot be parsed. It is counted as skipped and does not fail the load.
  dir.write("a.hdb", std::string(kMd5) + ":10:Loose.A\nbad line\n");
  dir.write(".hdb", std::string(kMd5) + ":10:NoExtension\n");
  // A folder whose name ends like a hash list is neither read as a file nor searched for files
  // inside it.
  dir.write("folder.hdb/inside.hdb", std::string(kMd5) + ":10:Inside\n");
  dir.write("notes.txt", "x");
  std::filesystem::create_symlink(dir / "a.hdb", dir / "link.hdb");
  std::filesystem::create_symlink(dir / "missing.hdb", dir / "dangling.hdb");
  ASSERT_EQ(::mkfifo((dir / "pipe.hdb").c_str(), 0644), 0);  // opening it would block
  auto db = load_database_dir(dir.path(), false);
  ASSERT_THAT(db, IsOk());
  EXPECT_THAT(md5_hits(db->bad, 10), ElementsAre("Loose.A@a.hdb"));
  // The pair holds lines loaded, then lines skipped. One of each, both from a.hdb, shows that the
  // other entries were not even counted.
  EXPECT_THAT(db->coverage.by_type, ElementsAre(Pair("hdb", std::pair<uint64_t, uint64_t>(1, 1))));
}

TEST(SignatureDbTest, ContainersOfBothFormsLoadAlike) {
  TempDir dir;
  const std::vector<testing::TarEntry> members = {
      {"COPYING", "licence\n"},
      {"main.info", "info\n"},
      {"main.hdb", std::string(kMd5) + ":68:Hash.A\n"},
      {"main.mdb", "4096:" + std::string(kMd5) + ":Section.A\n"},
      {"main.fp", std::string(kMd5) + ":68:Allowed\n"},
      {"main.ndb", "Body.A:0:*:41424344454647\nBody.Bad:2:*:41424344\n"},
      {"main.ldb", "l1\nl2\nl3"},
      {"a.cbc", "bytecode"},
      {"noext", "x\n"},
      {"main.hdu", std::string(kMd5) + ":68:Pua.A\n"},
  };
  // The upper-case extension must still be recognised. This container holds its archive gzipped,
  // the .cld below holds it as plain tar, and both must give the same signatures.
  dir.write("MAIN.CVD", cvd("62", members));
  dir.write("main.cld", cld("63", members));
  auto db = load_database_dir(dir.path(), false);
  ASSERT_THAT(db, IsOk());
  ASSERT_EQ(db->coverage.containers.size(), 2u);
  // The order is part of the expectation: "MAIN.CVD" comes before "main.cld", as upper-case
  // letters do in byte order.
  EXPECT_EQ(db->coverage.containers[0].file, "MAIN.CVD");
  EXPECT_EQ(db->coverage.containers[0].version, 62u);
  EXPECT_EQ(db->coverage.containers[0].builder, "tester");
  EXPECT_EQ(db->coverage.containers[1].file, "main.cld");
  // Members of the same name share one source: both copies are reported.
  EXPECT_THAT(md5_hits(db->bad, 68), ElementsAre("Hash.A@main.hdb", "Hash.A@main.hdb"));
  EXPECT_EQ(db->bad.sources().size(), 1u);
  EXPECT_THAT(md5_hits(db->sections, 4096),
              ElementsAre("Section.A@main.mdb", "Section.A@main.mdb"));
  EXPECT_THAT(md5_hits(db->good, 68), ::testing::SizeIs(2));
  EXPECT_EQ(db->body.signatures.size(), 2u);
  // Both containers hold the same members, so every count is doubled. For ndb, Body.A loads and
  // Body.Bad is skipped once per container, giving {2, 2}.
  const std::map<std::string, std::pair<uint64_t, uint64_t>> by_type = {
      {"fp", {2, 0}}, {"hdb", {2, 0}}, {"mdb", {2, 0}}, {"ndb", {2, 2}}};
  EXPECT_EQ(db->coverage.by_type, by_type);
  // Unread kinds are counted by line, but cbc by file. The ldb member has three lines, the last
  // without a newline, so two copies make 6. COPYING, main.info and the member without an
  // extension appear nowhere.
  const std::map<std::string, uint64_t> unread = {{"cbc (files)", 2}, {"hdu", 2}, {"ldb", 6}};
  EXPECT_EQ(db->coverage.unread, unread);
  EXPECT_EQ(db->coverage.ndb_skips,
            (std::map<std::string, uint64_t>{{"target type not supported", 2}}));

  // The same folder with the flag set: the two hdu lines move from the unread counts to the loaded
  // ones.
  auto with_pua = load_database_dir(dir.path(), true);
  ASSERT_THAT(with_pua, IsOk());
  EXPECT_EQ(with_pua->coverage.by_type.at("hdu"), (std::pair<uint64_t, uint64_t>(2, 0)));
  EXPECT_FALSE(with_pua->coverage.unread.contains("hdu"));
}

TEST(SignatureDbTest, MemberLineCounts) {
  TempDir dir;
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "line\n";
  // A last line without its newline still counts, so b.ldu gives 10 like a.ldb. The empty c.idb
  // stays listed with 0 instead of being left out.
  dir.write("a.cld",
            cld("1", {{"a.ldb", ten}, {"b.ldu", ten.substr(0, ten.size() - 1)}, {"c.idb", ""}}));
  auto db = load_database_dir(dir.path(), false);
  ASSERT_THAT(db, IsOk());
  const std::map<std::string, uint64_t> unread = {{"idb", 0}, {"ldb", 10}, {"ldu", 10}};
  EXPECT_EQ(db->coverage.unread, unread);
}

TEST(SignatureDbTest, IgnoreListMovesCountsAndSparesTheAllowList) {
  TempDir dir;
  dir.write("a.hdb", std::string(kMd5) + ":1:Shared.Name\n" + std::string(kMd5) + ":1:Kept\n");
  dir.write("a.ndb", "Shared.Name:0:*:41424344\nOther:0:*:45464748\n");
  dir.write("a.fp", std::string(kMd5) + ":1:Shared.Name\n");
  // The name must match without the field after the colon and the carriage return, and the blank
  // line must ignore nothing.
  dir.write("a.ign2", "Shared.Name:12345\r\n\n");
  dir.write("b.ign", "daily.ndb:7:Never.Loaded\n");
  auto db = load_database_dir(dir.path(), false);
  ASSERT_THAT(db, IsOk());
  // The ignored signature moves from loaded to skipped: two good lines, one of them ignored, give
  // (1, 1).
  EXPECT_EQ(db->coverage.by_type.at("hdb"), (std::pair<uint64_t, uint64_t>(1, 1)));
  EXPECT_EQ(db->coverage.by_type.at("ndb"), (std::pair<uint64_t, uint64_t>(1, 1)));
  // The allow list keeps its entry of the same name. Ignoring is meant to silence a detection, and
  // dropping an allowed digest could bring one about.
  EXPECT_EQ(db->coverage.by_type.at("fp"), (std::pair<uint64_t, uint64_t>(1, 0)));
  EXPECT_EQ(db->coverage.ndb_skips, (std::map<std::string, uint64_t>{{"on the ignore list", 1}}));
  EXPECT_THAT(md5_hits(db->bad, 1), ElementsAre("Kept@a.hdb"));
  EXPECT_THAT(md5_hits(db->good, 1), ElementsAre("Shared.Name@a.fp"));
  // The names are needed only while loading, and the finished database no longer holds them.
  EXPECT_TRUE(db->ignore.empty());
  ASSERT_EQ(db->body.signatures.size(), 1u);
  EXPECT_EQ(db->body.signatures[0].name, "Other");
  EXPECT_NE(db->body.automaton, nullptr);
}

TEST(SignatureDbTest, HeaderFaults) {
  std::string seven = "ClamAV-VDB:a:1:2:3:4:5";
  // Filled up to the full 512 bytes of a header, so that the load fails for having seven fields
  // where eight are needed, and not for its length.
  seven.resize(512, '\0');
  std::string not_clamav = cvd_header("1");
  not_clamav.replace(0, 6, "ClamXX");
  struct Case {
    std::string name, bytes, error;
  };
  const std::vector<Case> cases = {
      {"short.cvd", std::string(300, 'x'), "/short.cvd: too short: unexpected end of file"},
      {"seven.cvd", seven, "seven.cvd: not a ClamAV database header"},
      {"other.cvd", not_clamav, "other.cvd: not a ClamAV database header"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.write(c.name, c.bytes);
    EXPECT_THAT(load_database_dir(dir.path(), false), HasError(HasSubstr(c.error))) << c.name;
  }
}

TEST(SignatureDbTest, HeaderFieldsAreReadLeniently) {
  // The version is no number and the next-to-last number is too large for 64 bits, so both read as
  // 0. "+12" reads as 12, and the builder loses its trailing spaces.
  std::string raw = "ClamAV-VDB:built:notanumber:+12:99999999999999999999:m:s:builder  ";
  raw.resize(512, '\0');
  auto header = parse_cvd_header("x.cvd", raw);
  ASSERT_THAT(header, IsOk());
  EXPECT_EQ(*header, (CvdHeader{"x.cvd", "built", 0, 12, 0, "builder"}));
  EXPECT_EQ(to_compact_json(cvd_header_to_value(*header)),
            R"({"file":"x.cvd","built":"built","version":0,"signatures":12,)"
            R"("functionality_level":0,"builder":"builder"})");
  auto back = cvd_header_from_value(cvd_header_to_value(*header));
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ(*back, *header);
  Json missing = cvd_header_to_value(*header);
  // The JSON form is stricter than the header text: a missing key is an error, not a default.
  missing.erase("builder");
  EXPECT_THAT(cvd_header_from_value(missing), HasError("missing field `builder`"));
}

// A damaged or cut container never loads as a partial success: the load fails naming it.
TEST(SignatureDbTest, DamagedContainersFailTheLoad) {
  const std::vector<testing::TarEntry> members = {{"a.hdb", std::string(kMd5) + ":1:A\n"},
                                                  {"b.hdb", std::string(4000, '#') + "\n"}};
  const std::string good_cvd = cvd("1", members);
  const std::string good_cld = cld("1", members);
  std::string flipped = good_cvd;
  // Byte 600 lies 88 bytes into the gzip stream, which starts after the 512-byte header.
  flipped[600] ^= 0x55;
  std::string bad_checksum = good_cld;
  bad_checksum[512 + 10] ^= 1;  // a byte of the first member's name
  // Members that declare 64 GiB but hold a line: the size bounds only the room reserved.
  auto lying = [](const std::string& name) {
    // The member's real content is 37 bytes: 32 digits of the digest and the 5 of ":1:A\n". Zeros
    // fill its block, and 1024 more form the two end blocks. A longer kMd5 or name would need
    // another number here.
    return testing::cvd_header("1") + testing::tar_header({name, ""}, 64ull << 30) +
           std::string(kMd5) + ":1:A\n" + std::string(512 - 37, '\0') + std::string(1024, '\0');
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"cut gzip", good_cvd.substr(0, good_cvd.size() - 30)},
      {"cut tar", good_cld.substr(0, 512 + 512 + 300)},
      {"flipped gzip byte", flipped},
      {"bad tar checksum", bad_checksum},
      {"lying hash-list size", lying("a.hdb")},
      {"lying body-signature size", lying("a.ndb")},
  };
  for (const auto& [what, bytes] : cases) {
    TempDir dir;
    const auto path = dir.write("daily.cvd", bytes);
    auto db = load_database_dir(dir.path(), false);
    EXPECT_THAT(db, HasErrorMessage("reading " + path.string())) << what;
  }
  TempDir dir;
  // The undamaged container under the same file name loads, so the failures above come from the
  // damage alone.
  dir.write("daily.cvd", good_cvd);
  EXPECT_THAT(load_database_dir(dir.path(), false), IsOk());
  // The declared size is one byte over 1 GiB while only 37 bytes follow, so the refusal rests on
  // the header's figure. Writing to the same name replaces the good container.
  const auto lying_path = dir.write(
      "daily.cvd", testing::cvd_header("1") + testing::tar_header({"a.hdb", ""}, (1ull << 30) + 1) +
                       std::string(kMd5) + ":1:A\n");
  EXPECT_THAT(load_database_dir(dir.path(), false),
              HasError("reading " + lying_path.string() + ": a.hdb: member larger than 1 GiB"));
}

// ClamAV writes its archives without the two zero end blocks: a stream that ends at a member
// boundary is the end of the archive, one cut anywhere else is damage.
TEST(SignatureDbTest, ArchivesWithoutEndBlocksLoadAndCutOnesFail) {
  const std::vector<testing::TarEntry> members = {{"a.hdb", std::string(kMd5) + ":1:A\n"},
                                                  {"b.hdb", std::string(kMd5) + ":2:B\n"}};
  const std::string tar = testing::tar_archive(members, /*end_block=*/false);
  // Each member takes one header block and one data block. The cut offsets below count on this
  // layout.
  ASSERT_EQ(tar.size(), 4u * 512);
  for (const bool compressed : {false, true}) {
    TempDir dir;
    // Both forms go under the same .cvd name: the content, not the extension, tells whether the
    // archive is compressed.
    dir.write("daily.cvd", cvd_header("1") + (compressed ? testing::gzip(tar) : tar));
    auto db = load_database_dir(dir.path(), false);
    ASSERT_THAT(db, IsOk()) << compressed;
    EXPECT_THAT(md5_hits(db->bad, 2), ElementsAre("B@b.hdb")) << compressed;
  }
  // A long-name header promises a member that never comes.
  testing::TarEntry long_name{"././@LongLink", "x.hdb", 'L'};
  // This archive ends on a whole block, so its length shows no damage. It must fail because the
  // member that the long name belongs to is still owed.
  const std::string dangling_long_name = testing::tar_archive({long_name}, false);
  // Cut offsets into the archive: inside the first header, the first member, its padding, the
  // second header, the second member and its padding.
  const std::vector<std::size_t> cuts = {100,      511,       512 + 10,      512 + 100,
                                         1024 + 1, 1536 + 10, tar.size() - 1};
  // The blocks start at 0 (header), 512 (data), 1024 (header) and 1536 (data). With 37 bytes of
  // content, 522 cuts the first member's text, 612 its padding, and 2047 only the last padding
  // byte.
  for (const std::size_t cut : cuts) {
    const std::string cut_tar = tar.substr(0, cut);
    // The same cut archive, stored plainly and inside a gzip stream that is itself whole.
    for (const auto& body : {cut_tar, testing::gzip(cut_tar)}) {
      TempDir dir;
      const auto path = dir.write("daily.cld", cvd_header("1") + body);
      EXPECT_THAT(load_database_dir(dir.path(), false),
                  HasError("reading " + path.string() + ": truncated tar archive"))
          << cut;
    }
  }
  TempDir dir;
  const auto path = dir.write("daily.cld", cvd_header("1") + dangling_long_name);
  EXPECT_THAT(load_database_dir(dir.path(), false),
              HasError("reading " + path.string() + ": truncated tar archive"));
  // A plain archive cut exactly at a member boundary cannot be told from a whole one: it loads
  // the members before the cut.
  dir.write("daily.cld", cvd_header("1") + tar.substr(0, 1024));
  // The cut at 1024 keeps the header and data of a.hdb and nothing of b.hdb, so size 1 is found
  // and size 2 is not.
  auto db = load_database_dir(dir.path(), false);
  ASSERT_THAT(db, IsOk());
  EXPECT_THAT(md5_hits(db->bad, 1), ElementsAre("A@a.hdb"));
  EXPECT_THAT(md5_hits(db->bad, 2), IsEmpty());

  // A gzip stream cut at any point, or with a wrong checksum or length in its trailer, fails,
  // even where the tar inside would end cleanly.
  const std::string zipped = testing::gzip(tar);
  // The cuts leave only gzip's fixed 10-byte header, half the stream, everything but the 8-byte
  // trailer, and everything but the last byte. The two whole copies are altered below.
  std::vector<std::string> damaged = {zipped.substr(0, 10),
                                      zipped.substr(0, zipped.size() / 2),
                                      zipped.substr(0, zipped.size() - 8),
                                      zipped.substr(0, zipped.size() - 1),
                                      zipped,
                                      zipped};
  // The trailer is the CRC-32 in four bytes, then the uncompressed length in four, so the eighth
  // byte from the end belongs to the checksum and the last one to the length.
  damaged[4][zipped.size() - 8] ^= 1;  // CRC-32
  damaged[5][zipped.size() - 1] ^= 1;  // length
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    TempDir cut_dir;
    const auto cut_path = cut_dir.write("daily.cvd", cvd_header("1") + damaged[i]);
    EXPECT_THAT(load_database_dir(cut_dir.path(), false),
                HasErrorMessage("reading " + cut_path.string()))
        << i;
  }
}

TEST(SignatureDbTest, RunningOutOfMemoryNamesTheContainer) {
  TempDir dir;
  dir.write("a.hdb", std::string(kMd5) + ":1:A\n");
  // The room reserved ahead for a whole member of 100 MiB is more than this test allows.
  const auto path =
      dir.write("daily.cld", cvd_header("1") + testing::tar_header({"big.ndb", ""}, 100ull << 20));
  // 32 MiB lets the ordinary work of a load through but not the 100 MiB reserved for the member, a
  // size that is itself under the 1 GiB limit on members.
  testing::fail_allocations_from = 32u << 20;
  auto db = load_database_dir(dir.path(), false);
  // Put back before the check, so that the matcher and any failure message can allocate freely.
  testing::fail_allocations_from = 0;
  EXPECT_THAT(db, HasError("reading " + path.string() + ": out of memory"));
}

TEST(SignatureDbTest, UnlistableFolder) {
  TempDir dir;
  const auto file = dir.write("file", "x");
  // A plain file given as the folder must come back as an error that names the path, not as an
  // empty database.
  EXPECT_THAT(load_database_dir(file, false), HasErrorMessage("reading " + file.string()));
}

TEST(SignatureDbTest, MemtraceWithoutPsReportsZero) {
  TempDir dir;
  dir.write("a.hdb", std::string(kMd5) + ":1:A\n");
  dir.write("a.cld", cld("1", {{"b.hdb", std::string(kMd5) + ":1:B\n"}}));
  // PATH is pointed at the temporary folder, which holds no ps, so the resident size cannot be
  // found and is reported as 0.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", dir.path().c_str(), 1);
  ::setenv("BRACKWEN_MEMTRACE", "", 1);
  ::testing::internal::CaptureStderr();
  auto db = load_database_dir(dir.path(), false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("BRACKWEN_MEMTRACE");
  ::setenv("PATH", old_path.c_str(), 1);
  // The environment is already restored here. A failing ASSERT leaves the test at once and would
  // otherwise pass the changed PATH on to later tests.
  ASSERT_THAT(db, IsOk());
  // The container's member b.hdb gets a line of its own and the loose a.hdb gets none. The order
  // also shows that the ignore lists are applied before the body signatures are finished.
  EXPECT_EQ(err,
            "\tmemtrace b.hdb: rss 0 MB\n\tmemtrace after ignores: rss 0 MB\n"
            "\tmemtrace after body finish: rss 0 MB\n");
}

TEST(SignatureDbTest, MemtraceWithPsReportsResidentSize) {
  TempDir dir;
  ::setenv("BRACKWEN_MEMTRACE", "1", 1);
  ::testing::internal::CaptureStderr();
  auto db = load_database_dir(dir.path(), false);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ::unsetenv("BRACKWEN_MEMTRACE");
  ASSERT_THAT(db, IsOk());
  // The first digit must not be 0, so a real figure is required, and ps must be found on the PATH.
  // An empty folder has no members to report, so the output starts with the ignore step, and the
  // final .* takes in what follows.
  EXPECT_THAT(err, ::testing::MatchesRegex("\tmemtrace after ignores: rss [1-9][0-9]* MB\n.*"));
}

}  // namespace
}  // namespace brackwen
