// The vault driven through the test shell: moves and restores of names that are not UTF-8, the
// memory a move takes, the test files, and what the vault commands answer and name.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/json.h"
#include "commands/test_files.h"
#include "platform/files.h"
#include "quarantine/vault_item.h"
#include "quarantine/vault_scrambler.h"
#include "shell/test_shell_fixture.h"  // tests/shell
#include "support/temp_dir.h"

namespace brackwen {
namespace {

using namespace std::chrono_literals;
using namespace shell_test;
using ::testing::HasSubstr;

// A file whose name is not UTF-8 is shown by a text that names it alone, also after a restart, so
// that quarantine_file and ai_explain reach it; the scan moves such files, and a restore puts the
// same bytes back under the same name. A "." element in the path given makes no difference.
TEST_F(TestShellVaultTest, NamesThatAreNotUtf8AreMovedAndRestoredByteForByte) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  testing::TempDir files;
  const std::filesystem::path folder = std::filesystem::canonical(files.path());
  const std::string odd_name = "bad\xff\xfe.com";
  const std::string twin_name = "bad\xfe\xff.com";  // shown alike with U+FFFD
  files.write(odd_name, eicar_test_text());
  files.write(twin_name, eicar_test_text());
  files.write("plain.com", eicar_test_text());
  const std::string odd_text = folder.string() + "/bad\\xff\\xfe.com";

  Json report = scan_folder(folder, /*quarantine=*/false);
  ASSERT_EQ(report["results"].size(), 3u) << report.dump();
  restart();
  EXPECT_EQ(invoke_with_path("ai_explain", odd_text).body,
            "no local model yet: get one on the MODELS screen");
  EXPECT_EQ(invoke_with_path("ai_explain", folder.string() + "/./plain.com").body,
            "no local model yet: get one on the MODELS screen");
  HttpReply moved = invoke_with_path("quarantine_file", odd_text);
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(invoke_with_path("quarantine_file", folder.string() + "/./plain.com").status, 200);
  EXPECT_FALSE(std::filesystem::exists(folder / odd_name));
  EXPECT_FALSE(std::filesystem::exists(folder / "plain.com"));
  EXPECT_EQ(read_file(folder / twin_name), eicar_test_text());

  const std::string id = *parse_json(moved.body);
  const Json listed = *parse_json(invoke("vault_list").body);
  EXPECT_THAT(listed.dump(), HasSubstr(Json(odd_text).dump()));
  restart();
  HttpReply restored = invoke("vault_restore", Json{{"id", id}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(*parse_json(restored.body), odd_text);
  EXPECT_EQ(read_file(folder / odd_name), eicar_test_text());

  report = scan_folder(folder, /*quarantine=*/true);
  ASSERT_EQ(report["results"].size(), 2u) << report.dump();
  for (const Json& result : report["results"]) {
    EXPECT_TRUE(result.contains("quarantined")) << result.dump();
  }
  EXPECT_FALSE(std::filesystem::exists(folder / odd_name));
  EXPECT_FALSE(std::filesystem::exists(folder / twin_name));
}

// The window's scan job lists names that sort one way as text and another name by name ("a-b"
// before "a/z" as text, after it by name): its counters cover every file, its report lists them
// name by name, and each moves into the vault as the very file the walk listed.
TEST_F(TestShellVaultTest, AScanJobReportsNameByNameAndMovesWhatItListed) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  testing::TempDir files;
  const std::filesystem::path folder = std::filesystem::canonical(files.path());
  const std::vector<std::string> names = {"a/z", "a-b", "a.b", "a/b/c", "a/b-c", "a b/q", "B"};
  for (const std::string& name : names) files.write(name, eicar_test_text());

  const Json report = scan_folder(folder, /*quarantine=*/true);
  std::vector<std::filesystem::path> expected;
  for (const std::string& name : names) expected.push_back(folder / name);
  std::ranges::sort(expected);
  std::vector<std::string> paths;
  for (const Json& result : report["results"]) {
    paths.push_back(result["path"].get<std::string>());
    EXPECT_TRUE(result.contains("quarantined")) << result.dump();
  }
  EXPECT_EQ(paths, std::vector<std::string>(expected.begin(), expected.end()));
  Json status = *parse_json(invoke("scan_status").body);
  EXPECT_EQ(status["found"], names.size());
  EXPECT_EQ(status["done"], names.size());
  EXPECT_EQ(status["infected"], names.size());
  EXPECT_EQ(status["listing"], false);
  EXPECT_TRUE(status["current"].is_string());
  for (const std::string& name : names) EXPECT_FALSE(std::filesystem::exists(folder / name));
}

TEST_F(TestShellVaultTest, TheWatchMovesANameThatIsNotUtf8) {
  testing::TempDir watched;
  home_.write("app-settings.json", Json({{"watch_on", true},
                                         {"watch_quarantine", true},
                                         {"watch_extra", {watched.path().string()}},
                                         {"watch_removed", Json::array()}})
                                       .dump());
  testing::TempDir profile;
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}},
                {{"HOME", profile.path().string()}});
  ASSERT_EQ(poll_until([&] { return invoke("watch_status"); },
                       [](const Json& v) { return v["running"] == true; })["running"],
            true);
  std::this_thread::sleep_for(1s);  // the worker adds its folder watches after it is running
  const std::filesystem::path odd = watched / "caught-\xff.com";
  watched.write("caught-\xff.com", eicar_test_text());
  const Json caught = poll_until([&] { return invoke("overview"); },
                                 [](const Json& v) { return v["watch"]["events"].size() == 1; });
  const Json result = caught["watch"]["events"][0]["result"];
  ASSERT_TRUE(result.contains("quarantined")) << caught.dump();
  EXPECT_FALSE(std::filesystem::exists(odd));
  HttpReply restored = invoke("vault_restore", Json{{"id", result["quarantined"]}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(read_file(odd), eicar_test_text());
}

// The vault move never holds the file whole: a file put in the place of a scanned one is
// refused without being read, and a large file is moved in little memory.
TEST_F(TestShellVaultTest, AMoveHoldsLittleOfTheFileInMemory) {
  constexpr uint64_t kMiB = 1024 * 1024;
  const std::string zeros(48 * kMiB, '\0');
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}, {sha256_hex(zeros), "Zeros"}},
                for_measuring_memory());
  testing::TempDir files;
  const std::filesystem::path small = files.write("small.com", eicar_test_text());
  const std::filesystem::path large = files.write("large.bin", "");
  std::filesystem::resize_file(large, zeros.size());  // sparse: costs no disk
  ASSERT_EQ(scan_folder(files.path(), /*quarantine=*/false)["infected"], 2);

  std::filesystem::resize_file(small, 512 * kMiB);
  reset_peak_memory();
  const uint64_t before = peak_memory_kib();
  HttpReply refused = invoke_with_path("quarantine_file", small.string());
  EXPECT_EQ(refused.body, small.string() + " changed since it was scanned; not moved");
  HttpReply moved = invoke_with_path("quarantine_file", large.string());
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_FALSE(std::filesystem::exists(large));
  // The peak read right after its reset may already hold memory the shell then gives back, so
  // a later reading can be the lower one: that is no growth.
  const uint64_t after = peak_memory_kib();
  const uint64_t grown_kib = after > before ? after - before : 0;
  EXPECT_LT(grown_kib, 24 * 1024) << "the shell's peak memory grew by " << grown_kib << " KiB";

  HttpReply restored = invoke("vault_restore", Json{{"id", *parse_json(moved.body)}}.dump());
  ASSERT_EQ(restored.status, 200) << restored.body;
  EXPECT_EQ(std::filesystem::file_size(large), zeros.size());
}

// The test files are written under a new name and renamed into place, into a folder that only
// this user may write to; a link where a test file goes is reported as such.
TEST_F(TestShellVaultTest, TestFilesNeverWriteThroughALinkOrIntoAFolderOthersMayWrite) {
  testing::TempDir temporary;
  const std::filesystem::path folder =
      temporary / fmt::format("brackwen-{}", ::geteuid()) / "Brackwen test file";
  start({{"TMPDIR", temporary.path().string()}});
  ASSERT_EQ(invoke("eicar_folder").status, 200);

  // The own test file hard-linked to a file of the user's: that file keeps its text.
  const std::filesystem::path precious = temporary.write("precious.txt", "the user's own text");
  std::filesystem::remove(folder / "brackwen-test-file.txt");
  std::filesystem::create_hard_link(precious, folder / "brackwen-test-file.txt");
  HttpReply written = invoke("eicar_folder");
  EXPECT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(read_file(precious), "the user's own text");
  EXPECT_EQ(read_file(folder / "brackwen-test-file.txt"), std::string(kTestFileContents));

  struct Case {
    std::function<void()> arrange;
    std::string error;
  };
  const std::filesystem::path planted = temporary / "planted";
  const Case cases[] = {
      {[&] { std::filesystem::permissions(folder, std::filesystem::perms::all); },
       folder.string() + " can be written by other users; it is not used"},
      {[&] { std::filesystem::permissions(folder, std::filesystem::perms(0770)); },
       folder.string() + " can be written by other users; it is not used"},
      {[&] {
         std::filesystem::remove(folder / "eicar.com");
         std::filesystem::create_symlink(planted, folder / "eicar.com");
       },
       folder.string() + " holds a link where eicar.com goes; nothing was written there"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    c.arrange();
    std::filesystem::remove(folder / "brackwen-test-file.txt");
    HttpReply refused = invoke("eicar_folder");
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, c.error);
    EXPECT_FALSE(std::filesystem::exists(folder / "brackwen-test-file.txt"));
  }
  EXPECT_FALSE(std::filesystem::exists(planted));
}

// Puts an item into the vault folder `vault` as a move leaves it: the scrambled copy and its
// record, the file having lain at `original`.
void put_vault_item(const std::filesystem::path& vault, const std::string& id,
                    const std::filesystem::path& original, std::string_view bytes) {
  std::string copy(bytes);
  scramble_vault_bytes(id, copy);
  ASSERT_TRUE(write_file(vault / (id + ".vault"), copy).has_value());
  const Item item{.id = id,
                  .original_path = original,
                  .sha256 = sha256_hex(bytes),
                  .size = bytes.size(),
                  .detections = {{EngineKind::kHashList, "Big.Own", "own.txt"}},
                  .quarantined_unix = 1700000000};
  ASSERT_TRUE(write_file(vault / (id + ".json"), item_to_json_text(item)).has_value());
}

// A restore and a delete of one item sent at once: one of them wins whole and says so, the other
// says the item is gone, and the disk agrees with both answers, in every round.
TEST_F(TestShellVaultTest, ARestoreAndADeleteOfOneItemAtOnceAgreeWithTheDisk) {
  start({});
  const std::filesystem::path vault = home_ / "quarantine";
  ASSERT_EQ(invoke("vault_list").status, 200);
  testing::TempDir files;
  const std::string bytes(8 << 20, 'b');
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    const std::string id = fmt::format("1700000000-{:012x}", round);
    const std::filesystem::path original = files / fmt::format("big-{}.bin", round);
    put_vault_item(vault, id, original, bytes);
    const std::string argument = Json{{"id", id}}.dump();
    HttpReply restore;
    HttpReply remove;
    std::latch go(2);
    {
      std::jthread restoring([&] {
        go.arrive_and_wait();
        restore = invoke("vault_restore", argument);
      });
      std::jthread deleting([&] {
        go.arrive_and_wait();
        remove = invoke("vault_delete", argument);
      });
    }
    const auto gone =
        ::testing::AnyOf("no quarantined item " + id + ": No such file or directory (os error 2)",
                         "vault item " + id +
                             " is no longer in the vault; it was restored or "
                             "deleted meanwhile");
    EXPECT_NE(restore.status == 200, remove.status == 200) << restore.body << " / " << remove.body;
    if (restore.status == 200) {
      EXPECT_EQ(*parse_json(restore.body), original.string());
      EXPECT_THAT(remove.body, gone);
      EXPECT_EQ(read_file(original), bytes);
    } else {
      EXPECT_EQ(*parse_json(remove.body), original.string()) << remove.body;
      EXPECT_THAT(restore.body, gone);
      EXPECT_FALSE(std::filesystem::exists(original));
    }
    EXPECT_FALSE(std::filesystem::exists(vault / (id + ".vault")));
    EXPECT_FALSE(std::filesystem::exists(vault / (id + ".json")));
  }
}

// Entries of the vault folder that are no record one can read are passed over: the items beside
// them are listed, counted, restored and deleted.
TEST_F(TestShellVaultTest, OneBadEntryNeverHidesTheVault) {
  start({});
  const std::filesystem::path vault = home_ / "quarantine";
  ASSERT_EQ(invoke("vault_list").status, 200);
  testing::TempDir files;
  std::vector<std::string> good;
  for (int i = 1; i <= 5; ++i) {
    good.push_back(fmt::format("170000000{}-aaaaaaaaaaaa", i));
    put_vault_item(vault, good.back(), files / fmt::format("good-{}.exe", i), "good bytes");
  }
  std::filesystem::create_directory(vault / "9999999999-ffffffffffff.json");
  std::filesystem::create_symlink(vault / "nowhere.json", vault / "1800000000-dddddddddddd.json");
  std::filesystem::create_directory_symlink(files.path(), vault / "1800000001-dddddddddddd.json");
  // Unreadable for anyone but root; root reads it and finds no record in it.
  home_.write("quarantine/1800000002-eeeeeeeeeeee.json", "not a record");
  std::filesystem::permissions(vault / "1800000002-eeeeeeeeeeee.json",
                               std::filesystem::perms::none);

  HttpReply listed = invoke("vault_list");
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json rows = (*parse_json(listed.body))["items"];
  std::vector<std::string> ids;
  for (const Json& row : rows) ids.push_back(row["id"]);
  EXPECT_EQ(ids, good) << listed.body;
  EXPECT_EQ((*parse_json(invoke("overview").body))["vault_items"], 5);
  EXPECT_EQ(invoke("vault_restore", Json{{"id", good[0]}}.dump()).status, 200);
  EXPECT_EQ(read_file(files / "good-1.exe"), "good bytes");
  EXPECT_EQ(invoke("vault_delete", Json{{"id", good[1]}}.dump()).status, 200);
  EXPECT_EQ((*parse_json(invoke("overview").body))["vault_items"], 3);
}

// The vault's refusals name what is wrong and where.
TEST_F(TestShellVaultTest, VaultMessagesNameTheThing) {
  start_knowing({{sha256_hex(eicar_test_text()), "Eicar-Own"}});
  const std::filesystem::path vault = home_ / "quarantine";
  testing::TempDir files;
  const std::filesystem::path taken = files / "taken.exe";
  put_vault_item(vault, "1700000001-aaaaaaaaaaaa", taken, "bytes");
  files.write("taken.exe", "a newer file");
  EXPECT_EQ(invoke("vault_restore", R"({"id":"1700000001-aaaaaaaaaaaa"})").body,
            taken.string() + " already exists; move or rename that file first");
  EXPECT_EQ(read_file(taken), "a newer file");

  put_vault_item(vault, "1700000002-aaaaaaaaaaaa", files / "lost.exe", "bytes");
  std::filesystem::remove(vault / "1700000002-aaaaaaaaaaaa.vault");
  EXPECT_EQ(invoke("vault_restore", R"({"id":"1700000002-aaaaaaaaaaaa"})").body,
            "reading " + (vault / "1700000002-aaaaaaaaaaaa.vault").string() +
                ": No such file or directory (os error 2)");

  std::filesystem::remove_all(vault);
  home_.write("quarantine", "a file where the vault folder goes");
  const std::string not_a_folder = "vault folder " + vault.string() + " is not a folder";
  EXPECT_EQ(invoke("vault_list").body, not_a_folder);
  EXPECT_EQ(invoke("vault_delete", R"({"id":"1700000001-aaaaaaaaaaaa"})").body, not_a_folder);
  files.write("caught.com", eicar_test_text());
  const Json report = scan_folder(files.path(), /*quarantine=*/true);
  ASSERT_EQ(report["results"].size(), 1u) << report.dump();
  EXPECT_EQ(report["results"][0]["error"], "not quarantined: " + not_a_folder);
  EXPECT_EQ(read_file(files / "caught.com"), eicar_test_text());
}

}  // namespace
}  // namespace brackwen
