#include "quarantine/vault_item.h"

#include <gmock/gmock.h>
#include <sys/stat.h>

#include "quarantine/vault_folder.h"
#include "support/matchers.h"
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using testing::HasError;
using testing::HasErrorMessage;
using ::testing::HasSubstr;
using testing::IsOk;
using ::testing::StartsWith;
using testing::TempDir;

Item sample_item() {
  return Item{.id = "1700000000-0123456789ab",
              .original_path = "/home/u/Downloads/bad \"one\".exe",
              .sha256 = std::string(64, 'c'),
              .size = 68,
              .detections = {{EngineKind::kClamavBody, "Eicar-Test", "main.ndb"},
                             {EngineKind::kYara, "rule_x", "core.yar"}},
              .quarantined_unix = 1700000000};
}

constexpr std::string_view kRecordBody = R"("id": "1700000000-0123456789ab",
  "original_path": "/x/y",
  "sha256": "cccc",
  "size": 5,
  "detections": [],
  "quarantined_unix": 1700000000)";

TEST(VaultItemTest, WritesThePrettyRecordAndReadsItBack) {
  Item item = sample_item();
  item.detections.resize(1);
  const std::string text = item_to_json_text(item);
  EXPECT_EQ(text, R"({
  "id": "1700000000-0123456789ab",
  "original_path": "/home/u/Downloads/bad \"one\".exe",
  "sha256": "cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc",
  "size": 68,
  "detections": [
    {
      "engine": "clamav-body",
      "name": "Eicar-Test",
      "detail": "main.ndb"
    }
  ],
  "quarantined_unix": 1700000000,
  "mode": null
})");
  auto read = parse_item_json(text);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(*read, item);
}

TEST(VaultItemTest, EmptyDetectionsAreOneLine) {
  Item item = sample_item();
  item.detections.clear();
  EXPECT_THAT(item_to_json_text(item), HasSubstr("\n  \"detections\": [],\n"));
}

// A name that is not UTF-8 (or that holds an escape of its own) is recorded in its text form
// for display, with its exact bytes after the seven keys; reading gives back the very bytes.
TEST(VaultItemTest, RecordsAnyNameExactlyBesideItsTextForm) {
  struct Case {
    std::string path;
    std::string text;   // the record's original_path
    std::string bytes;  // its original_path_bytes, empty when the record has none
  };
  const Case cases[] = {
      {"/tmp/bad\xff\xfe.com", R"(/tmp/bad\\xff\\xfe.com)", "2f746d702f626164fffe2e636f6d"},
      {"/tmp/bad\\xff.com", R"(/tmp/bad\\x5cxff.com)", "2f746d702f6261645c7866662e636f6d"},
      {"/tmp/caf\xc3\xa9 \\ ok", "/tmp/caf\xc3\xa9 \\\\ ok", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Item item = sample_item();
    item.original_path = c.path;
    const std::string text = item_to_json_text(item);
    EXPECT_THAT(text, HasSubstr(fmt::format("\n  \"original_path\": \"{}\",\n", c.text)));
    if (c.bytes.empty()) {
      EXPECT_THAT(text, ::testing::Not(HasSubstr("original_path_bytes")));
    } else {
      EXPECT_THAT(text, ::testing::EndsWith(fmt::format(
                            "\"mode\": null,\n  \"original_path_bytes\": \"{}\"\n}}", c.bytes)));
    }
    auto read = parse_item_json(text);
    ASSERT_THAT(read, IsOk());
    EXPECT_EQ(read->original_path.native(), c.path);
  }
}

// Records written before the exact form existed read their text as the path, as before; an
// exact form that is no path's bytes rejects the record.
TEST(VaultItemTest, ReadsTheTextWithoutAnExactFormAndRejectsABrokenOne) {
  auto plain = parse_item_json(fmt::format("{{{}}}", kRecordBody));
  ASSERT_THAT(plain, IsOk());
  EXPECT_EQ(plain->original_path, "/x/y");
  auto exact =
      parse_item_json(fmt::format("{{{}, \"original_path_bytes\": \"2F41ff\"}}", kRecordBody));
  ASSERT_THAT(exact, IsOk());
  EXPECT_EQ(exact->original_path.native(), "/A\xff");
  for (const char* bytes : {"2f4", "2f4g", "2f00", ""}) {
    SCOPED_TRACE(bytes);
    EXPECT_THAT(
        parse_item_json(fmt::format("{{{}, \"original_path_bytes\": \"{}\"}}", kRecordBody, bytes)),
        HasError("invalid value for `original_path_bytes`, expected the hexadecimal digits of a "
                 "path"));
  }
  EXPECT_THAT(parse_item_json(fmt::format("{{{}, \"original_path_bytes\": 7}}", kRecordBody)),
              HasError(HasSubstr("original_path_bytes")));
}

TEST(VaultItemTest, ReadsLenientlyAboutOrderExtraKeysAndMode) {
  const Item expected{.id = "1700000000-0123456789ab",
                      .original_path = "/x/y",
                      .sha256 = "cccc",
                      .size = 5,
                      .quarantined_unix = 1700000000};
  const std::string variants[] = {
      fmt::format("{{{}}}", kRecordBody),
      fmt::format("{{{}, \"mode\": null}}", kRecordBody),
      fmt::format("{{\"extra\": {{\"a\": [1]}}, {}}} \n\t\r", kRecordBody),
      R"({"quarantined_unix": 1700000000, "detections": [], "size": 5, "sha256": "cccc",
          "original_path": "/x/y", "id": "1700000000-0123456789ab"})",
      R"(["1700000000-0123456789ab", "/x/y", "cccc", 5, [], 1700000000, null])",
  };
  for (const std::string& text : variants) {
    auto item = parse_item_json(text);
    ASSERT_THAT(item, IsOk()) << text;
    EXPECT_EQ(*item, expected) << text;
  }
  auto with_mode = parse_item_json(fmt::format("{{{}, \"mode\": 420}}", kRecordBody));
  ASSERT_THAT(with_mode, IsOk());
  EXPECT_EQ(with_mode->mode, 420u);
}

TEST(VaultItemTest, RejectsBrokenRecords) {
  const std::string broken[] = {
      R"({"id": "a", "original_path": "/x", "size": 5, "detections": [], "quarantined_unix": 1})",
      fmt::format("{{{}}} x", kRecordBody),
      fmt::format("{{{}, \"size\": 6}}", kRecordBody),
      R"({"id": "a", "original_path": "/x", "sha256": "c", "size": -5, "detections": [],
          "quarantined_unix": 1})",
      R"({"id": "a", "original_path": "/x", "sha256": "c", "size": 1.5, "detections": [],
          "quarantined_unix": 1})",
      R"({"id": "a", "original_path": "/x", "sha256": "c", "size": 1,
          "detections": [{"engine": "yara", "name": "r"}], "quarantined_unix": 1})",
      R"({"id": "a", "original_path": "/x", "sha256": "c", "size": 1, "detections": [],
          "quarantined_unix": 1, "mode": 4294967296})",
      R"(["a", "/x", "c", 1, [], 1])",
  };
  for (const std::string& text : broken) {
    EXPECT_FALSE(parse_item_json(text).has_value()) << text;
  }
}

// The refusals name what is wrong and where, in the reader's own words.
TEST(VaultItemTest, BrokenRecordsNameThePlace) {
  const std::string missing_key =
      "{\n  \"id\": \"a\",\n  \"original_path\": \"/x\",\n  \"size\": 5,\n"
      "  \"detections\": [],\n  \"quarantined_unix\": 1\n}\n";
  EXPECT_THAT(parse_item_json(missing_key), HasError("missing field `sha256` at line 7 column 1"));
  EXPECT_THAT(parse_item_json(fmt::format("{{{}}} x", kRecordBody)),
              HasError("trailing characters at line 6 column 35"));
  TempDir dir;
  dir.write("1-a.json", missing_key);
  EXPECT_THAT(read_vault_item(dir.path(), "1-a"),
              HasError("missing field `sha256` at line 7 column 1"));
}

TEST(VaultFolderTest, IdsOfOtherCharactersAreRefusedBeforeAnyFileIsTouched) {
  TempDir dir;
  for (std::string_view id : {"", "..", "1.2", "a b", "a/b", "\xc3\xa9t\xc3\xa9", "a\\b"}) {
    EXPECT_THAT(vault_item_paths(dir.path(), id),
                HasError(fmt::format("not a quarantine id: {}", id)));
    EXPECT_THAT(read_vault_item(dir.path(), id),
                HasError(fmt::format("not a quarantine id: {}", id)));
  }
  auto paths = vault_item_paths(dir.path(), "ABC-123-x");
  ASSERT_THAT(paths, IsOk());
  EXPECT_EQ(paths->copy, dir / "ABC-123-x.vault");
  EXPECT_EQ(paths->record, dir / "ABC-123-x.json");
}

TEST(VaultFolderTest, ReadingAMissingOrBrokenRecord) {
  TempDir dir;
  EXPECT_THAT(read_vault_item(dir.path(), "1-a"),
              HasError("no quarantined item 1-a: No such file or directory (os error 2)"));
  std::filesystem::create_directory(dir / "2-a.json");
  EXPECT_THAT(read_vault_item(dir.path(), "2-a"),
              HasError("no quarantined item 2-a: Is a directory (os error 21)"));
  dir.write("3-a.json", "{}");
  EXPECT_THAT(read_vault_item(dir.path(), "3-a"), HasErrorMessage(HasSubstr("`id`")));
}

TEST(VaultFolderTest, CreatesAPrivateVaultWithItsParents) {
  TempDir dir;
  auto vault = vault_dir(dir / "not/yet");
  ASSERT_THAT(vault, IsOk());
  EXPECT_EQ(*vault, dir / "not/yet/quarantine");
  struct stat info;
  ASSERT_EQ(::stat(vault->c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_THAT(vault_dir(dir / "not/yet"), IsOk());
}

TEST(VaultFolderTest, VaultFolderThatCannotBeCreated) {
  TempDir dir;
  dir.write("home/quarantine", "a file where the vault folder must be");
  EXPECT_THAT(vault_dir(dir / "home"),
              HasError("vault folder " + (dir / "home/quarantine").string() + " is not a folder"));
  dir.write("file", "a file where the data folder must be");
  EXPECT_THAT(vault_dir(dir / "file"),
              HasError("could not create the vault folder " + (dir / "file/quarantine").string() +
                       ": Not a directory (os error 20)"));
}

}  // namespace
}  // namespace brackwen
