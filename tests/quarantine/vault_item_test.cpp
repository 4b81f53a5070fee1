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
  auto text = item_to_json_text(item);
  ASSERT_THAT(text, IsOk());
  EXPECT_EQ(*text, R"({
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
  auto read = parse_item_json(*text);
  ASSERT_THAT(read, IsOk());
  EXPECT_EQ(*read, item);
}

TEST(VaultItemTest, EmptyDetectionsAreOneLine) {
  Item item = sample_item();
  item.detections.clear();
  auto text = item_to_json_text(item);
  ASSERT_THAT(text, IsOk());
  EXPECT_THAT(*text, HasSubstr("\n  \"detections\": [],\n"));
}

TEST(VaultItemTest, RefusesAPathThatIsNotUtf8) {
  Item item = sample_item();
  item.original_path = "/tmp/bad\xff";
  EXPECT_THAT(item_to_json_text(item), HasError("path contains invalid UTF-8 characters"));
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
  EXPECT_THAT(vault_dir(dir / "home"), HasError("File exists (os error 17)"));
  dir.write("file", "a file where the data folder must be");
  EXPECT_THAT(vault_dir(dir / "file"), HasError(StartsWith("Not a directory")));
}

}  // namespace
}  // namespace brackwen
